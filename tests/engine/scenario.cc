#include "tests/engine/scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

namespace korvane::engine_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < in.size() ? kAlphabet[v & 63] : '=');
  }
  return out;
}

// A shell word in single quotes.
std::string quote(const std::string& text) {
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'')
      out += "'\\''";
    else
      out.push_back(ch);
  }
  return out + "'";
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  return out + "\"";
}

}  // namespace

Files NodeFiles(const std::string& build_script) {
  const std::string script = "mkdir -p build && " + build_script;
  return {{"package.json", "{\"name\":\"web\",\"version\":\"1.0.0\",\"scripts\":{\"build\":" +
                               jsonString(script) + "}}\n"},
          {"package-lock.json",
           "{\"name\":\"web\",\"version\":\"1.0.0\",\"lockfileVersion\":3,\"requires\":true,"
           "\"packages\":{\"\":{\"name\":\"web\",\"version\":\"1.0.0\"}}}\n"}};
}

Files PythonFiles() {
  return {{"requirements.txt", ""},
          {"app.py",
           "from http.server import BaseHTTPRequestHandler, HTTPServer\n"
           "class Hello(BaseHTTPRequestHandler):\n"
           "    def do_GET(self):\n"
           "        self.send_response(200)\n"
           "        self.end_headers()\n"
           "        self.wfile.write(b'hello python')\n"
           "HTTPServer(('0.0.0.0', 8000), Hello).serve_forever()\n"}};
}

Files GenericFiles() { return {{"app", "#!/bin/sh\necho hello generic\n"}}; }

void WriteCredentials(const std::string& config_dir, const std::string& registry,
                      const std::string& password) {
  fs::create_directories(config_dir);
  const std::string auth = base64(std::string(testsupport::DockerEngine::kUser) + ":" + password);
  testsupport::WriteFile(fs::path(config_dir) / "config.json",
                         "{\"auths\":{\"" + registry + "\":{\"auth\":\"" + auth + "\"}}}\n", 0600);
}

Scenario::Scenario(testsupport::DockerEngine& engine) : engine_(engine) {
  // kubectl records every manifest it is given.
  service_.Tool("kubectl", "cat >> " + quote(Dir() + "/kubectl.log") + "\nexit 0");
}

Scenario::~Scenario() { (void)service_.Stop(); }

bool Scenario::Start(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> all =
      engine_.Environment(service_.bin().string() + ":/usr/bin:/bin");
  all["IMAGE_PREFIX"] = engine_.Registry() + "/korvane";
  all["WORK_DIR"] = Dir();
  for (const auto& [name, value] : env) all[name] = value;
  return service_.StartHealthy({.env = all});
}

std::string Scenario::MakeRepo(const std::string& name, const Files& files) {
  const fs::path repo = fs::path(Dir()) / "repos" / name;
  fs::create_directories(repo);
  EXPECT_EQ(testsupport::Shell("git init -q " + quote(repo.string())), 0);
  Commit(name, files);
  return "file://" + repo.string();
}

void Scenario::Commit(const std::string& name, const Files& files) {
  const fs::path repo = fs::path(Dir()) / "repos" / name;
  for (const auto& [path, content] : files) {
    fs::create_directories((repo / path).parent_path());
    testsupport::WriteFile(repo / path, content, path == "app" ? 0755 : 0644);
  }
  EXPECT_EQ(testsupport::Shell("git -C " + quote(repo.string()) + " add -A && git -C " +
                               quote(repo.string()) +
                               " -c user.name=t -c user.email=t@example.invalid commit -q -m c"),
            0);
}

std::string Scenario::HeadCommit(const std::string& name) const {
  const fs::path repo = fs::path(Dir()) / "repos" / name;
  const std::string out = (fs::path(Dir()) / "head.txt").string();
  if (testsupport::Shell("git -C " + quote(repo.string()) + " rev-parse --short HEAD > " +
                         quote(out)) != 0) {
    return "";
  }
  std::string head = testsupport::ReadFile(out);
  while (!head.empty() && head.back() == '\n') head.pop_back();
  return head;
}

std::int64_t Scenario::Register(const std::string& url, const std::string& kind) {
  const std::string body = "{\"repo_url\":" + jsonString(url) +
                           ",\"user_id\":\"engine\",\"type\":" + jsonString(kind) + "}";
  std::optional<reliability::Reply> r = reliability::Request(Port(), "POST", "/api/repos", body);
  if (!r || r->status != 201) {
    ADD_FAILURE() << "registration failed: " << (r ? r->raw : "no reply");
    return 0;
  }
  return std::stoll(testsupport::Field(r->body, "id"));
}

bool Scenario::Redeploy(std::int64_t id) {
  std::optional<reliability::Reply> r =
      reliability::Request(Port(), "POST", "/api/repos/" + std::to_string(id) + "/redeploy");
  return r && r->status == 200;
}

bool Scenario::WaitStatus(std::int64_t id, const std::string& status,
                          std::chrono::milliseconds limit) {
  return testsupport::WaitFor([&] { return Status(id) == status; }, limit);
}

bool Scenario::WaitDeployment(std::int64_t id, int number, const std::string& state,
                              std::chrono::milliseconds limit) {
  return testsupport::WaitFor(
      [&] {
        std::optional<reliability::Reply> r = reliability::Request(
            Port(), "GET", "/api/repos/" + std::to_string(id) + "/deployments");
        if (!r || r->status != 200) return false;
        const std::string newest = r->body.substr(0, r->body.find('}') + 1);
        return testsupport::Field(newest, "number") == std::to_string(number) &&
               testsupport::Field(newest, "state") == state;
      },
      limit);
}

std::string Scenario::Status(std::int64_t id) const { return service_.Status(id); }

std::string Scenario::LastError(std::int64_t id) const {
  std::optional<reliability::Reply> r =
      reliability::Request(Port(), "GET", "/api/repos/" + std::to_string(id));
  return r ? testsupport::Field(r->body, "last_error") : "<no reply>";
}

std::string Scenario::ImageTag(std::int64_t id) const {
  std::optional<reliability::Reply> r =
      reliability::Request(Port(), "GET", "/api/repos/" + std::to_string(id));
  return r ? testsupport::Field(r->body, "image_tag") : "<no reply>";
}

std::string Scenario::DeploymentLog(std::int64_t id) const {
  std::optional<reliability::Reply> r = reliability::Request(
      Port(), "GET", "/api/repos/" + std::to_string(id) + "/deployments/latest/log");
  return r ? r->body : "<no reply>";
}

std::vector<std::string> Scenario::LogMessages(std::int64_t id) const {
  std::vector<std::string> messages;
  std::istringstream lines(DeploymentLog(id));
  for (std::string line; std::getline(lines, line);) {
    // "<time> <stream> <message>"
    const std::size_t first = line.find(' ');
    if (first == std::string::npos) continue;
    const std::size_t second = line.find(' ', first + 1);
    const std::string stream = line.substr(first + 1, second - first - 1);
    if (stream != "stdout" && stream != "stderr") continue;
    messages.push_back(second == std::string::npos ? "" : line.substr(second + 1));
  }
  return messages;
}

std::string Scenario::Metrics() const {
  std::optional<reliability::Reply> r = reliability::Request(Port(), "GET", "/metrics");
  return r ? r->body : "<no reply>";
}

std::string Scenario::Manifests() const { return testsupport::ReadFile(Dir() + "/kubectl.log"); }

std::vector<std::string> Scenario::Tags(const std::string& image) const {
  // <registry>/<path>:<tag>
  std::string path = image.substr(image.find('/') + 1);
  path = path.substr(0, path.rfind(':'));
  const auto [status, body] = engine_.RegistryGet("/v2/" + path + "/tags/list");
  std::vector<std::string> tags;
  const std::size_t list = body.find("\"tags\":[");
  if (status != 200 || list == std::string::npos) return tags;
  std::string rest = body.substr(list + 8, body.find(']', list) - list - 8);
  std::istringstream items(rest);
  for (std::string item; std::getline(items, item, ',');) {
    if (item.size() >= 2) tags.push_back(item.substr(1, item.size() - 2));
  }
  std::sort(tags.begin(), tags.end());
  return tags;
}

std::string Scenario::Serve(const std::string& image, const std::string& port) const {
  const testsupport::ToolRun started = engine_.Docker({"run", "-d", image});
  if (started.status != 0) return "docker run failed: " + started.output;
  std::string id = started.output.substr(0, started.output.find('\n'));
  std::string body;
  const bool answered = testsupport::WaitFor(
      [&] {
        const testsupport::ToolRun got =
            engine_.Docker({"exec", id, "wget", "-qO-", "http://127.0.0.1:" + port + "/"}, 10s);
        body = got.output;
        return got.status == 0;
      },
      30s);
  const testsupport::ToolRun logs = engine_.Docker({"logs", id});
  (void)engine_.Docker({"rm", "-f", id});
  if (!answered) return "no answer: " + body + "\ncontainer log:\n" + logs.output;
  while (!body.empty() && body.back() == '\n') body.pop_back();
  return body;
}

}  // namespace korvane::engine_test
