#include "internal/k8s/manifests.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <sstream>
#include <vector>

namespace korvane::k8s {
namespace {

// Written out by hand for: ID 7, ssh://host/org/My-App.git, kind nodejs, user alice.
constexpr std::string_view kOrdinaryFull = R"(apiVersion: apps/v1
kind: Deployment
metadata:
  name: repo-7-my-app
  labels:
    app: repo-7-my-app
    repo-id: "7"
spec:
  replicas: 1
  selector:
    matchLabels:
      app: repo-7-my-app
  template:
    metadata:
      labels:
        app: repo-7-my-app
        repo-id: "7"
    spec:
      containers:
      - name: repo-7-my-app
        image: registry.local:5000/korvane/My-App-7:latest
        ports:
        - containerPort: 80
        env:
        - name: PORT
          value: "80"
        resources:
          requests:
            memory: "64Mi"
            cpu: "50m"
          limits:
            memory: "256Mi"
            cpu: "200m"
---
apiVersion: v1
kind: Service
metadata:
  name: repo-7-my-app
  labels:
    app: repo-7-my-app
    repo-id: "7"
spec:
  selector:
    app: repo-7-my-app
  ports:
  - port: 80
    targetPort: 80
    protocol: TCP
  type: ClusterIP

---
apiVersion: v1
kind: ConfigMap
metadata:
  name: repo-7-my-app
  labels:
    app: repo-7-my-app
    repo-id: "7"
data:
  repo-url: "ssh://host/org/My-App.git"
  repo-type: "nodejs"
  user-id: "alice"

---
apiVersion: networking.k8s.io/v1
kind: Ingress
metadata:
  name: repo-7-my-app
  labels:
    app: repo-7-my-app
    repo-id: "7"
  annotations:
    nginx.ingress.kubernetes.io/rewrite-target: /
spec:
  rules:
  - host: repo-7.apps.korvane.local
    http:
      paths:
      - path: /
        pathType: Prefix
        backend:
          service:
            name: repo-7-my-app
            port:
              number: 80
)";

model::Repo ordinary() {
  return {.id = 7, .repo_url = "ssh://host/org/My-App.git", .user_id = "alice", .type = "nodejs"};
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ManifestsTest, OrdinaryRepositoryFullText) {
  const std::string full =
      GenerateFullManifest(ordinary(), "registry.local:5000/korvane/My-App-7:latest");
  EXPECT_EQ(full, kOrdinaryFull);
  const std::vector<std::string> lines = linesOf(full);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "---"), 3);
  // The parts themselves: 49, 11 and 21 lines, each ending with a line feed.
  EXPECT_EQ(linesOf(GenerateDeploymentManifest(ordinary(), "i")).size(), 49u);
  EXPECT_EQ(linesOf(GenerateConfigMapManifest(ordinary())).size(), 11u);
  EXPECT_EQ(linesOf(GenerateIngressManifest(ordinary())).size(), 21u);
  const std::vector<YAML::Node> docs = YAML::LoadAll(full);
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs[0]["kind"].as<std::string>(), "Deployment");
  EXPECT_EQ(docs[1]["kind"].as<std::string>(), "Service");
  EXPECT_EQ(docs[2]["kind"].as<std::string>(), "ConfigMap");
  EXPECT_EQ(docs[3]["kind"].as<std::string>(), "Ingress");
}

TEST(ManifestsTest, PortsFollowTheKind) {
  struct Case {
    std::string kind;
    int port;
  };
  const Case cases[] = {
      {"nodejs", 80}, {"python", 8000}, {"static", 8080}, {"PYTHON", 8080}, {"", 8080}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    model::Repo repo = ordinary();
    repo.type = c.kind;
    EXPECT_EQ(getAppPort(c.kind), c.port);
    const YAML::Node deployment = YAML::LoadAll(GenerateFullManifest(repo, "img"))[0];
    const YAML::Node container = deployment["spec"]["template"]["spec"]["containers"][0];
    EXPECT_EQ(container["ports"][0]["containerPort"].as<int>(), c.port);
    EXPECT_EQ(container["env"][0]["value"].as<std::string>(), std::to_string(c.port));
    const YAML::Node service = YAML::LoadAll(GenerateFullManifest(repo, "img"))[1];
    EXPECT_EQ(service["spec"]["ports"][0]["targetPort"].as<int>(), c.port);
  }
}

TEST(ManifestsTest, AppNames) {
  struct Case {
    std::int64_t id;
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {7, "ssh://host/org/My-App.git", "repo-7-my-app"}, {7, "ssh://host/org/app/", "repo-7-app"},
      {12, "https://h/o/ABC.GIT", "repo-12-abc-git"},    {-3, "x", "repo--3-x"},
      {5, "https://h/o/Caf\xc3\x89", "repo-5-caf"},      {5, "https://h/o/3d", "repo-5-3d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(GetAppName({.id = c.id, .repo_url = c.url}), c.want);
  }
}

TEST(ManifestsTest, EmptyLastPieceGivesAnAcceptedName) {
  const model::Repo repo{.id = 7, .repo_url = "ssh://host/org/app/", .type = "python"};
  const std::vector<YAML::Node> docs =
      YAML::LoadAll(GenerateFullManifest(repo, "korvane/app-7:latest"));
  ASSERT_EQ(docs.size(), 4u);
  for (const YAML::Node& doc : docs) {
    EXPECT_EQ(doc["metadata"]["name"].as<std::string>(), "repo-7-app");
    EXPECT_EQ(doc["metadata"]["labels"]["app"].as<std::string>(), "repo-7-app");
  }
}

TEST(ManifestsTest, IngressDomain) {
  const std::string unset = GenerateFullManifest(ordinary(), "i");
  EXPECT_NE(unset.find("\n  - host: repo-7.apps.korvane.local\n"), std::string::npos);
  EXPECT_EQ(unset, GenerateFullManifest(ordinary(), "i", "apps.korvane.local"));
  const std::string set = GenerateFullManifest(ordinary(), "i", "apps.example.org");
  const YAML::Node ingress = YAML::LoadAll(set)[3];
  EXPECT_EQ(ingress["spec"]["rules"][0]["host"].as<std::string>(), "repo-7.apps.example.org");
  EXPECT_EQ(set.find("korvane.local"), std::string::npos);
  // Only the host changes.
  std::string back = set;
  back.replace(back.find("apps.example.org"), 16, "apps.korvane.local");
  EXPECT_EQ(back, unset);
}

TEST(ManifestsTest, HostileValuesStayInTheirPlace) {
  struct Case {
    std::string name;
    model::Repo repo;
  };
  const std::vector<Case> cases = {
      {"quote and line feed in user id",
       {.id = 9, .repo_url = "https://h/o/app.git", .user_id = "bob\"\nkind: Secret", .type = ""}},
      {"backslash, tab, cr, other control bytes",
       {.id = 9,
        .repo_url = "https://h/o/a\\pp",
        .user_id = "x\t\r\x01\x7f\\",
        .type = "py\"thon"}},
      {"name piece with spaces and a colon-space",
       {.id = 9, .repo_url = "https://h/o/my app: x\n#", .user_id = "u", .type = "nodejs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string configmap = GenerateConfigMapManifest(c.repo);
    EXPECT_EQ(linesOf(configmap).size(), 11u);
    const std::string full = GenerateFullManifest(c.repo, "image with space");
    const std::vector<std::string> lines = linesOf(full);
    EXPECT_EQ(lines.size(), 49u + 11u + 21u + 4u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "---"), 3);
    const std::vector<YAML::Node> docs = YAML::LoadAll(full);
    ASSERT_EQ(docs.size(), 4u);
    const YAML::Node data = docs[2]["data"];
    EXPECT_EQ(data.size(), 3u);
    EXPECT_EQ(data["user-id"].as<std::string>(), c.repo.user_id);
    EXPECT_EQ(data["repo-url"].as<std::string>(), c.repo.repo_url);
    EXPECT_EQ(data["repo-type"].as<std::string>(), c.repo.type);
    EXPECT_EQ(docs[2]["metadata"]["name"].as<std::string>(), GetAppName(c.repo));
    EXPECT_EQ(docs[0]["spec"]["template"]["spec"]["containers"][0]["image"].as<std::string>(),
              "image with space");
  }
}

TEST(ManifestsTest, ConfigMapShowsNoClonePassword) {
  const model::Repo repo{.id = 5,
                         .repo_url = "https://deploy:s3cr%40t@git.example/org/App.git",
                         .user_id = "u",
                         .type = "python"};
  const std::string full = GenerateFullManifest(repo, "korvane/App-5:latest");
  EXPECT_EQ(full.find("s3cr"), std::string::npos) << full;
  const std::vector<YAML::Node> docs = YAML::LoadAll(full);
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs[2]["data"]["repo-url"].as<std::string>(),
            "https://deploy:***@git.example/org/App.git");
  EXPECT_EQ(docs[0]["metadata"]["name"].as<std::string>(), "repo-5-app");
  // Without a password the URL is written as it is.
  const model::Repo plain{.id = 5, .repo_url = "https://deploy@git.example/org/App.git"};
  EXPECT_EQ(
      YAML::LoadAll(GenerateFullManifest(plain, "i"))[2]["data"]["repo-url"].as<std::string>(),
      plain.repo_url);
}

// True when every character of `text` is one that YAML reads as printable, line breaks other
// than line feed and carriage return (U+0085, U+2028, U+2029) and the byte order mark excluded.
bool onlyPrintableYaml(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    unsigned code = b0;
    std::size_t n = 1;
    if (b0 >= 0xF0) {
      n = 4, code = b0 & 0x07;
    } else if (b0 >= 0xE0) {
      n = 3, code = b0 & 0x0F;
    } else if (b0 >= 0xC0) {
      n = 2, code = b0 & 0x1F;
    } else if (b0 >= 0x80) {
      return false;
    }
    if (i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      code = (code << 6) | (b & 0x3F);
    }
    const bool printable = code == 0x09 || code == 0x0A || code == 0x0D ||
                           (code >= 0x20 && code <= 0x7E) ||
                           (code >= 0xA0 && code <= 0xD7FF && code != 0x2028 && code != 0x2029) ||
                           (code >= 0xE000 && code <= 0xFFFD && code != 0xFEFF) ||
                           (code >= 0x10000 && code <= 0x10FFFF);
    if (!printable) return false;
    i += n;
  }
  return true;
}

TEST(ManifestsTest, CharactersYamlDoesNotPrintAreEscapedAndReadBack) {
  struct Case {
    std::string name;
    std::string value;
    std::string read_back;  // what a YAML parser must give back
  };
  const std::vector<Case> cases = {
      {"C1 control U+0081",
       "a\xc2\x81"
       "b",
       "a\xc2\x81"
       "b"},
      {"next line U+0085",
       "a\xc2\x85"
       "b",
       "a\xc2\x85"
       "b"},
      {"C1 control U+009F",
       "a\xc2\x9f"
       "b",
       "a\xc2\x9f"
       "b"},
      {"no-break space U+00A0 stays",
       "a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},
      {"line separator U+2028",
       "a\xe2\x80\xa8"
       "b",
       "a\xe2\x80\xa8"
       "b"},
      {"paragraph separator U+2029",
       "a\xe2\x80\xa9"
       "b",
       "a\xe2\x80\xa9"
       "b"},
      {"byte order mark U+FEFF",
       "\xef\xbb\xbf"
       "a",
       "\xef\xbb\xbf"
       "a"},
      {"non-character U+FFFE", "a\xef\xbf\xbe", "a\xef\xbf\xbe"},
      {"non-character U+FFFF", "a\xef\xbf\xbf", "a\xef\xbf\xbf"},
      {"emoji U+1F600 stays", "a\xf0\x9f\x98\x80", "a\xf0\x9f\x98\x80"},
      {"invalid byte",
       "a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"truncated sequence", "a\xe2\x80", "a\xef\xbf\xbd\xef\xbf\xbd"},
      {"encoded surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const model::Repo repo{
        .id = 4, .repo_url = "https://h/o/x" + c.value, .user_id = c.value, .type = c.value};
    const std::string full = GenerateFullManifest(repo, "img");
    EXPECT_TRUE(onlyPrintableYaml(full));
    EXPECT_EQ(linesOf(full).size(), 49u + 11u + 21u + 4u);
    std::vector<YAML::Node> docs;
    try {
      docs = YAML::LoadAll(full);
    } catch (const YAML::Exception& e) {
      FAIL() << e.what();
    }
    ASSERT_EQ(docs.size(), 4u);
    const YAML::Node data = docs[2]["data"];
    EXPECT_EQ(data["user-id"].as<std::string>(), c.read_back);
    EXPECT_EQ(data["repo-type"].as<std::string>(), c.read_back);
    EXPECT_EQ(data["repo-url"].as<std::string>(), "https://h/o/x" + c.read_back);
  }
}

TEST(ManifestsTest, PlainScalarRule) {
  EXPECT_EQ(PlainScalar("repo-7.apps.korvane.local"), "repo-7.apps.korvane.local");
  EXPECT_EQ(PlainScalar("reg:5000/a_b/c-7:latest"), "reg:5000/a_b/c-7:latest");
  EXPECT_EQ(PlainScalar("repo-7-"), "\"repo-7-\"");
  EXPECT_EQ(PlainScalar(""), "\"\"");
  EXPECT_EQ(PlainScalar("a b"), "\"a b\"");
  EXPECT_EQ(PlainScalar("caf\xc3\xa9x"), "\"caf\xc3\xa9x\"");
  EXPECT_EQ(EscapeQuoted("a\"b\\c\n\r\t\x1b\x7f"), "a\\\"b\\\\c\\n\\r\\t\\x1b\\x7f");
}

}  // namespace
}  // namespace korvane::k8s
