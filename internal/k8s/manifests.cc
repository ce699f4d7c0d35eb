#include "internal/k8s/manifests.h"

#include <fmt/format.h>

#include <vector>

#include "internal/base/escape.h"
#include "internal/base/utf8.h"
#include "internal/k8s/app_shape.h"
#include "internal/model/redact.h"
#include "internal/names/names.h"

namespace korvane::k8s {
namespace {

// Deployment and Service; {0} app name, {1} ID, {2} image name, {3} app port; the named
// fields come from the app's settings.
constexpr std::string_view kDeploymentTemplate =
    "apiVersion: apps/v1\n"
    "kind: Deployment\n"
    "metadata:\n"
    "  name: {0}\n"
    "  labels:\n"
    "    app: {0}\n"
    "    repo-id: \"{1}\"\n"
    "spec:\n"
    "  replicas: {replicas}\n"
    "{strategy}"
    "  selector:\n"
    "    matchLabels:\n"
    "      app: {0}\n"
    "  template:\n"
    "    metadata:\n"
    "      labels:\n"
    "        app: {0}\n"
    "        repo-id: \"{1}\"\n"
    "    spec:\n"
    "      containers:\n"
    "      - name: {0}\n"
    "        image: {2}\n"
    "        ports:\n"
    "        - containerPort: {3}\n"
    "        env:\n"
    "        - name: PORT\n"
    "          value: \"{3}\"\n"
    "        resources:\n"
    "          requests:\n"
    "            memory: \"{memory_request}\"\n"
    "            cpu: \"{cpu_request}\"\n"
    "          limits:\n"
    "            memory: \"{memory_limit}\"\n"
    "            cpu: \"{cpu_limit}\"\n"
    "{probes}"
    "---\n"
    "apiVersion: v1\n"
    "kind: Service\n"
    "metadata:\n"
    "  name: {0}\n"
    "  labels:\n"
    "    app: {0}\n"
    "    repo-id: \"{1}\"\n"
    "spec:\n"
    "  selector:\n"
    "    app: {0}\n"
    "  ports:\n"
    "  - port: 80\n"
    "    targetPort: {3}\n"
    "    protocol: TCP\n"
    "  type: ClusterIP\n";

// {0} app name, {1} ID, {2} repository URL, {3} kind, {4} user ID (the last three inside
// the template's quotes).
constexpr std::string_view kConfigMapTemplate =
    "apiVersion: v1\n"
    "kind: ConfigMap\n"
    "metadata:\n"
    "  name: {0}\n"
    "  labels:\n"
    "    app: {0}\n"
    "    repo-id: \"{1}\"\n"
    "data:\n"
    "  repo-url: \"{2}\"\n"
    "  repo-type: \"{3}\"\n"
    "  user-id: \"{4}\"\n";

// {0} app name, {1} ID, {2} the rules (kIngressRuleTemplate for each host); the named fields
// come from the app's settings.
constexpr std::string_view kIngressTemplate =
    "apiVersion: networking.k8s.io/v1\n"
    "kind: Ingress\n"
    "metadata:\n"
    "  name: {0}\n"
    "  labels:\n"
    "    app: {0}\n"
    "    repo-id: \"{1}\"\n"
    "  annotations:\n"
    "    nginx.ingress.kubernetes.io/rewrite-target: /\n"
    "{tls_annotation}"
    "spec:\n"
    "  rules:\n"
    "{2}"
    "{tls}";

// One rule of the Ingress; {0} app name, {1} host.
constexpr std::string_view kIngressRuleTemplate =
    "  - host: {1}\n"
    "    http:\n"
    "      paths:\n"
    "      - path: /\n"
    "        pathType: Prefix\n"
    "        backend:\n"
    "          service:\n"
    "            name: {0}\n"
    "            port:\n"
    "              number: 80\n";

constexpr std::string_view kSeparator = "\n---\n";

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Appends the UTF-8 sequence at the start of `text` (its first byte is not ASCII) and returns
// how many bytes it took. A parser reads only YAML's printable characters in a quoted scalar and
// folds its line breaks, so the C1 controls (U+0085 among them) become \xNN, U+2028, U+2029,
// U+FEFF, U+FFFE and U+FFFF become \uNNNN, and a byte that is not valid UTF-8 becomes \ufffd,
// as the JSON encoder writes it.
std::size_t appendNonAscii(std::string& out, std::string_view text) {
  const base::Utf8Char decoded = base::DecodeUtf8(text);
  if (decoded.length == 0) {
    out += "\\ufffd";
    return 1;
  }
  const char32_t code = decoded.code_point;
  if (code < 0xA0) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(code));
  } else if (code == 0x2028 || code == 0x2029 || code == 0xFEFF || code == 0xFFFE ||
             code == 0xFFFF) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(code));
  } else {
    out.append(text.substr(0, decoded.length));
  }
  return decoded.length;
}

}  // namespace

std::string EscapeQuoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char ch = text[i];
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      i += appendNonAscii(out, text.substr(i));
      continue;
    }
    if (!base::AppendAsciiEscape(out, c, base::ControlNames::kLineBreaks)) out += ch;
    ++i;
  }
  return out;
}

std::string PlainScalar(std::string_view text) {
  bool plain = !text.empty() && isAlnum(text.back());
  for (const char c : text) {
    if (!plain) break;
    plain = isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == ':';
  }
  if (plain) return std::string(text);
  return fmt::format("\"{}\"", EscapeQuoted(text));
}

std::string GetAppName(const model::Repo& repo) {
  // Only ASCII letters are lowered; a piece with anything else that a label cannot hold (UTF-8
  // sequences included) is mapped below.
  const std::string piece = model::LastURLPiece(repo.repo_url);
  std::string lowered = piece;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string name = fmt::format("repo-{}-{}", repo.id, lowered);
  if (names::IsDNS1035Label(name)) return name;
  // Kubernetes refuses the objects otherwise; a name it takes stays as it always was.
  name = fmt::format("repo-{}-{}", repo.id, names::SafePiece(piece));
  if (name.size() > names::kMaxLabelLength) name.resize(names::kMaxLabelLength);
  while (name.back() == '-') name.pop_back();
  return name;
}

int getAppPort(const model::RepoType& repo_type) {
  if (repo_type == model::kTypeNodeJS) return 80;
  if (repo_type == model::kTypePython) return 8000;
  return 8080;
}

std::string GenerateDeploymentManifest(const model::Repo& repo, const std::string& image_name,
                                       const model::AppSettings& settings, int port) {
  if (port <= 0) port = getAppPort(repo.type);
  const model::Resources& res = settings.resources;
  return fmt::format(fmt::runtime(kDeploymentTemplate), PlainScalar(GetAppName(repo)), repo.id,
                     PlainScalar(image_name), port, fmt::arg("replicas", settings.replicas),
                     fmt::arg("strategy", StrategyLines(settings)),
                     fmt::arg("memory_request", EscapeQuoted(res.memory_request)),
                     fmt::arg("cpu_request", EscapeQuoted(res.cpu_request)),
                     fmt::arg("memory_limit", EscapeQuoted(res.memory_limit)),
                     fmt::arg("cpu_limit", EscapeQuoted(res.cpu_limit)),
                     fmt::arg("probes", ProbeLines(settings, port, &PlainScalar)));
}

// The cluster needs no clone credentials: the URL is shown as everywhere else.
std::string GenerateConfigMapManifest(const model::Repo& repo) {
  std::string scratch;
  return fmt::format(fmt::runtime(kConfigMapTemplate), PlainScalar(GetAppName(repo)), repo.id,
                     EscapeQuoted(model::RedactedURL(repo.repo_url, scratch)),
                     EscapeQuoted(repo.type), EscapeQuoted(repo.user_id));
}

std::string GenerateIngressManifest(const model::Repo& repo, std::string_view domain,
                                    const model::AppSettings& settings,
                                    std::string_view tls_issuer) {
  const std::string app = GetAppName(repo);
  std::vector<std::string> hosts = {fmt::format("repo-{}.{}", repo.id, domain)};
  hosts.insert(hosts.end(), settings.domains.begin(), settings.domains.end());
  std::string rules;
  for (const std::string& host : hosts) {
    rules += fmt::format(fmt::runtime(kIngressRuleTemplate), PlainScalar(app), PlainScalar(host));
  }
  return fmt::format(
      fmt::runtime(kIngressTemplate), PlainScalar(app), repo.id, rules,
      fmt::arg("tls_annotation", TlsAnnotationLines(settings, tls_issuer, &PlainScalar)),
      fmt::arg("tls", TlsSectionLines(settings, tls_issuer, app, hosts, &PlainScalar)));
}

std::string GenerateFullManifest(const model::Repo& repo, const std::string& image_name,
                                 std::string_view domain, const model::AppSettings& settings,
                                 std::string_view tls_issuer, const ManifestExtras& extras) {
  std::string out;
  const std::string deployment =
      GenerateDeploymentManifest(repo, image_name, settings, extras.port);
  // The app's environment variables (env_secret.cc): nothing of it without any.
  if (!extras.variables.empty()) {
    out = GenerateEnvSecretManifest(repo, extras.variables);
    out += kSeparator;
    out += WithEnvFrom(deployment, EnvSecretName(repo));
  } else {
    out = deployment;
  }
  out += kSeparator;
  out += GenerateConfigMapManifest(repo);
  out += kSeparator;
  out += GenerateIngressManifest(repo, domain, settings, tls_issuer);
  return out;
}

}  // namespace korvane::k8s
