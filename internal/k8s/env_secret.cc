// The Secret of an app's environment variables and the envFrom that hands it to the
// container (declared in manifests.h).
#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal/k8s/manifests.h"

namespace korvane::k8s {
namespace {

// {0} name, {1} app name, {2} ID.
constexpr std::string_view kSecretHead =
    "apiVersion: v1\n"
    "kind: Secret\n"
    "metadata:\n"
    "  name: {0}\n"
    "  labels:\n"
    "    app: {1}\n"
    "    repo-id: \"{2}\"\n"
    "type: Opaque\n"
    "data:\n";

constexpr std::string_view kEnvList = "\n        env:\n";
constexpr std::string_view kListItemIndent = "        ";  // "- ..." and deeper lines of it

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string EnvSecretName(const model::Repo& repo) { return GetAppName(repo) + "-env"; }

std::string GenerateEnvSecretManifest(const model::Repo& repo, std::span<const EnvVar> variables) {
  std::string out = fmt::format(fmt::runtime(kSecretHead), PlainScalar(EnvSecretName(repo)),
                                PlainScalar(GetAppName(repo)), repo.id);
  for (const EnvVar& v : variables) {
    out += fmt::format("  \"{}\": \"{}\"\n", EscapeQuoted(v.name), base64(v.value));
  }
  return out;
}

std::string WithEnvFrom(std::string deployment, std::string_view secret) {
  const std::size_t list = deployment.find(kEnvList);
  if (list == std::string::npos) return deployment;
  // The list ends at the first line that is not one of its items.
  std::size_t at = list + kEnvList.size();
  while (at < deployment.size() &&
         std::string_view(deployment).substr(at).starts_with(kListItemIndent) &&
         (deployment.compare(at + kListItemIndent.size(), 2, "- ") == 0 ||
          deployment.compare(at + kListItemIndent.size(), 2, "  ") == 0)) {
    const std::size_t lf = deployment.find('\n', at);
    at = lf == std::string::npos ? deployment.size() : lf + 1;
  }
  deployment.insert(at, fmt::format("        envFrom:\n"
                                    "        - secretRef:\n"
                                    "            name: {}\n",
                                    PlainScalar(secret)));
  return deployment;
}

}  // namespace korvane::k8s
