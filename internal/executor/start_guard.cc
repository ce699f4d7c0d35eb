/*
 * Holds one check per thread; a guard keeps the check it displaced and restores it on destruction,
 * so guards must nest strictly.
 */
#include "internal/executor/start_guard.h"

#include <utility>

namespace korvane::executor {
namespace {
thread_local std::function<model::Status()> installed;
}  // namespace

StartGuard::StartGuard(std::function<model::Status()> check) : previous_(std::move(installed)) {
  installed = std::move(check);
}

StartGuard::~StartGuard() { installed = std::move(previous_); }

model::Status CheckStart() { return installed ? installed() : model::Status{}; }

}  // namespace korvane::executor
