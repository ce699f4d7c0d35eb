#include "internal/k8s/preview.h"

#include <fmt/format.h>

#include "internal/k8s/manifests.h"
#include "internal/names/names.h"

namespace korvane::k8s {

namespace {

// `line` with each occurrence of `from` that is a whole value (after a blank, before the end,
// a closing quote or a "-" of a suffix) replaced by `to`.
std::string replaceValues(std::string_view line, std::string_view from, std::string_view to,
                          bool suffixes) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit = line.find(from); hit != std::string_view::npos;
       hit = line.find(from, at)) {
    const std::size_t end = hit + from.size();
    const bool starts = hit > 0 && (line[hit - 1] == ' ' || line[hit - 1] == '"');
    const bool ends = end == line.size() || line[end] == '"' || (suffixes && line[end] == '-');
    out.append(line.substr(at, hit - at));
    out.append(starts && ends ? to : from);
    at = end;
  }
  out.append(line.substr(at));
  return out;
}

}  // namespace

std::string PreviewAppName(const model::Repo& repo, std::string_view preview) {
  const std::string app = GetAppName(repo);
  const std::string head = fmt::format("repo-{}-", repo.id);
  std::string name =
      fmt::format("{}{}-{}", head, preview, std::string_view(app).substr(head.size()));
  if (name.size() > names::kMaxLabelLength) name.resize(names::kMaxLabelLength);
  while (!name.empty() && name.back() == '-') name.pop_back();
  return name;
}

std::string PreviewHost(const model::Repo& repo, std::string_view preview,
                        std::string_view domain) {
  return fmt::format("repo-{}-{}.{}", repo.id, preview, domain);
}

std::string PreviewManifest(std::string_view manifest, const model::Repo& repo,
                            std::string_view preview, std::string_view domain) {
  const std::string app = GetAppName(repo);
  const std::string to_app = PreviewAppName(repo, preview);
  const std::string host = fmt::format("repo-{}.{}", repo.id, domain);
  const std::string to_host = PreviewHost(repo, preview, domain);
  const std::string id_label = fmt::format("repo-id: \"{}\"", repo.id);
  const std::string label = fmt::format("{}: {}", kPreviewLabel, PlainScalar(preview));
  std::string out;
  out.reserve(manifest.size() + 256);
  std::string_view kind;  // of the object the line is in
  bool in_data = false;   // inside the ConfigMap's data: the repository's own values
  for (std::size_t at = 0; at < manifest.size();) {
    std::size_t end = manifest.find('\n', at);
    if (end == std::string_view::npos) end = manifest.size();
    const std::string_view line = manifest.substr(at, end - at);
    if (line == "---") kind = {};
    if (line.starts_with("kind: ")) kind = line.substr(6);
    if (!line.empty() && line.front() != ' ') in_data = kind == "ConfigMap" && line == "data:";
    if (in_data && line.starts_with("  ")) {
      out.append(line);
    } else {
      out += replaceValues(replaceValues(line, app, to_app, true), host, to_host, false);
    }
    if (end < manifest.size()) out += '\n';
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent != std::string_view::npos && line.substr(indent) == id_label) {
      out.append(indent, ' ');
      out += label;
      out += '\n';
    }
    at = end + 1;
  }
  return out;
}

std::string GeneratePreviewManifest(const model::Repo& repo, std::string_view preview,
                                    const std::string& image, std::string_view domain,
                                    model::AppSettings settings, std::string_view tls_issuer,
                                    const ManifestExtras& extras) {
  settings.domains.clear();  // a custom domain is the repository's own
  return PreviewManifest(GenerateFullManifest(repo, image, domain, settings, tls_issuer, extras),
                         repo, preview, domain);
}

}  // namespace korvane::k8s
