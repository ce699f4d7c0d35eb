#include "internal/api/repos.h"

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/url/pct_string_view.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "internal/api/lifecycle_routes.h"
#include "internal/api/list_gate.h"
#include "internal/api/queue.h"
#include "internal/api/record_read.h"
#include "internal/base/utf8.h"
#include "internal/model/json.h"
#include "internal/model/repo.h"
#include "internal/urlpolicy/policy.h"

namespace korvane::api {
namespace {

namespace json = boost::json;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Each byte that does not start a valid UTF-8 sequence becomes U+FFFD.
std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const std::size_t n = base::DecodeUtf8(s).length;
    if (n == 0) {
      out += kReplacement;
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at `i`, or -1.
long escapeAt(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The parser rejects a "\uXXXX" surrogate that is not part of a pair; rewrite each such
// escape, in place and at the same length, to "\uFFFD", so it decodes as U+FFFD.
void replaceLoneSurrogates(std::string& s) {
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const long unit = escapeAt(s, i);
    if (unit < 0) {
      ++i;  // a two-character escape (or a malformed one, which the parser rejects)
      continue;
    }
    const bool leading = unit >= 0xD800 && unit <= 0xDBFF;
    const bool trailing = unit >= 0xDC00 && unit <= 0xDFFF;
    if (leading) {
      const long next = escapeAt(s, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;
        continue;
      }
    }
    if (leading || trailing) s.replace(i, 6, "\\uFFFD");
    i += 5;
  }
}

// Case-insensitive key match under simple case folding; the two non-ASCII characters that
// fold to ASCII letters (U+017F to s, U+212A to k) are included.
bool foldEqual(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (const char want : name) {
    if (i >= key.size()) return false;
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (std::tolower(c) != std::tolower(static_cast<unsigned char>(want))) return false;
      ++i;
    } else if (key.substr(i, 2) == "\xC5\xBF" && (want == 's' || want == 'S')) {
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA" && (want == 'k' || want == 'K')) {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// Event handler of the streaming parser: picks the three texts out of the top-level object
// without building a document, and stops at the first value of the wrong kind.
class CreateRequestHandler {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  CreateRepoRequest request{};

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code& ec) {
    if (depth_ > 0 && !scalarAllowed(ec)) return false;
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code& ec) {
    if (!notAValue(ec)) return false;
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    field_ = matchField(toValidUtf8(key_));
    key_.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
    if (depth_ == 0) return fail(ec);
    if (depth_ == 1 && field_) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (depth_ == 0) return fail(ec);
    if (depth_ == 1 && field_) {
      text_.append(s.data(), s.size());
      *field_ = toValidUtf8(text_);
      text_.clear();
      field_ = nullptr;
    }
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code& ec) { return notAValue(ec); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return notAValue(ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return notAValue(ec); }
  bool on_bool(bool, json::error_code& ec) { return notAValue(ec); }
  bool on_null(json::error_code&) {
    field_ = nullptr;  // null leaves a field as it was; a top-level null is an empty request
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  std::string* matchField(std::string_view key) {
    if (foldEqual(key, "repo_url")) return &request.repo_url;
    if (foldEqual(key, "user_id")) return &request.user_id;
    if (foldEqual(key, "type")) return &request.type;
    return nullptr;
  }
  static bool fail(json::error_code& ec) {
    ec = json::make_error_code(json::error::syntax);  // any code: the caller only sees failure
    return false;
  }
  // A value that is neither a string nor null: wrong at the top and for a matched key.
  bool notAValue(json::error_code& ec) {
    if (depth_ == 0 || (depth_ == 1 && field_)) return fail(ec);
    return true;
  }
  bool scalarAllowed(json::error_code& ec) { return notAValue(ec); }

  std::size_t depth_ = 0;
  std::string key_{};
  std::string text_{};
  std::string* field_ = nullptr;  // the field the current top-level member fills
};

Reply storeError(const model::Error& error, unsigned status) {
  return PlainError(error.message, status);
}

// Lists whose JSON may exceed this are sent as a RepoListBody.
constexpr std::size_t kStreamedListBytes = 1 << 20;

// An upper bound on the JSON text of `repos`: escaping turns a byte into at most six
// ("\u003c"), and the keys, numbers, times and nulls of a record take well under 400.
std::size_t jsonBound(const std::vector<model::Repo>& repos) {
  std::size_t bound = 8;
  for (const model::Repo& r : repos) {
    const std::size_t text = r.repo_url.size() + r.status.size() + r.user_id.size() +
                             r.type.size() + r.image_tag.value_or("").size() +
                             r.last_error.value_or("").size();
    bound += 6 * text + 400;
  }
  return bound;
}

// The body of GET /api/repos for a large list, the same bytes as the JSON reply (the array,
// or null when empty, then "\n"). The records are encoded a few at a time while the reply
// is sent and each is dropped once encoded, so the list is held once, as records, rather
// than also as one JSON text and its copies. The length is counted beforehand by encoding
// each record into a scratch buffer. With a gate, the records are counted against it until
// each is encoded, or the body is dropped.
class RepoListBody final : public BodySource {
 public:
  RepoListBody(std::vector<model::Repo> repos, ListGate* gate)
      : repos_(std::move(repos)), gate_(gate) {
    if (repos_.empty()) {
      size_ = 5;  // "null\n"
      return;
    }
    size_ = repos_.size() + 2;  // "[", the commas, "]", "\n"
    std::string scratch;
    for (const model::Repo& r : repos_) {
      scratch.clear();
      model::AppendJSON(scratch, r);
      size_ += scratch.size();
    }
  }

  RepoListBody(const RepoListBody&) = delete;
  RepoListBody& operator=(const RepoListBody&) = delete;
  ~RepoListBody() override {
    if (gate_ == nullptr) return;
    std::size_t left = 0;
    for (std::size_t i = next_; i < repos_.size(); ++i) left += RecordBytes(repos_[i]);
    repos_ = {};
    gate_->Release(left);
  }

  [[nodiscard]] std::size_t Size() const override { return size_; }

  bool Next(std::string& out, std::size_t max) override {
    if (repos_.empty()) {
      out += "null\n";
      return false;
    }
    const std::size_t start = out.size();
    std::size_t dropped = 0;
    bool more = true;
    while (next_ < repos_.size()) {
      out += next_ == 0 ? '[' : ',';
      model::AppendJSON(out, repos_[next_]);
      if (gate_ != nullptr) dropped += RecordBytes(repos_[next_]);
      // Moved out and destroyed: assigning an empty record would keep the texts' storage.
      { const model::Repo gone = std::move(repos_[next_]); }
      ++next_;
      if (out.size() - start >= max) break;
    }
    if (next_ == repos_.size()) more = finish(out);
    if (dropped > 0) gate_->Release(dropped);
    return more;
  }

 private:
  static bool finish(std::string& out) {
    out += "]\n";
    return false;
  }

  std::vector<model::Repo> repos_;
  ListGate* gate_;  // null: not counted
  std::size_t next_ = 0;
  std::size_t size_ = 0;
};

}  // namespace

Reply RecordReply(const model::Repo& repo, unsigned status) {
  Reply reply{.status = status};
  reply.headers = {{"Content-Type", "application/json"}};
  // The record's JSON straight into the body: the texts (escaped at most 6 bytes a byte, rarely)
  // and about 250 bytes of keys and times.
  reply.body.reserve(repo.repo_url.size() + repo.user_id.size() + repo.status.size() +
                     repo.type.size() + repo.image_tag.value_or("").size() +
                     repo.last_error.value_or("").size() + 256);
  model::AppendJSON(reply.body, repo);
  reply.body.push_back('\n');
  return reply;
}

namespace {

// A caller bound to a user sees another user's record as missing, with the same reply.
bool hiddenFrom(const Call& call, const model::Repo& repo) {
  return call.user && repo.user_id != *call.user;
}
Reply missingRecord() { return PlainError("failed to get repo: sql: no rows in result set", 404); }

// Sets the status, updates, publishes `event_type`; 204 when `no_content`, else the record.
Reply changeStatus(const Services& services, const Call& call, std::string_view status,
                   std::string_view event_type, bool no_content) {
  model::Result<model::Repo> repo = services.repos.Get(call.id);
  if (!repo) return RecordReadFailed(services, repo.error());
  if (hiddenFrom(call, *repo)) return missingRecord();
  const db::Notice notice{.event = event_type};
  if (services.actions.on && status != model::kStatusDeleted) {
    // With the cluster lifecycle a deleted record stays deleted, and only a record with an
    // image has something to restart; the write is conditional so that a delete that comes
    // in between is never overwritten.
    for (int attempt = 0;; ++attempt) {
      if (repo->status == model::kStatusDeleted) {
        return PlainError("repository is deleted", 409);
      }
      const std::string read_status = repo->status;
      repo->status = status == model::kStatusRestarting && !repo->image_tag
                         ? std::string(model::kStatusNeedToDeploy)
                         : std::string(status);
      model::Result<bool> written =
          services.lifecycle.UpdateRepoIfStatus(*repo, read_status, &notice);
      if (!written) return ErrorReply(written.error());
      if (*written) break;
      repo = services.repos.Get(call.id);
      if (!repo) return RecordReadFailed(services, repo.error());
      if (attempt >= 8) return PlainError("the record's status kept changing", 409);
    }
  } else {
    repo->status = std::string(status);
    if (model::Status updated = services.repos.Update(*repo, &notice); !updated) {
      return storeError(updated.error(), 500);
    }
  }
  services.bus->Publish(
      std::make_shared<const events::Event>(events::NewRepoEvent(*repo, std::string(event_type))));
  if (no_content) return Reply{.status = 204};
  return RecordReply(*repo);
}

}  // namespace

model::Result<CreateRepoRequest> decodeCreateRepoRequest(std::string_view body) {
  std::string text(body);
  replaceLoneSurrogates(text);
  json::parse_options options;
  options.max_depth = kMaxJSONDepth;
  options.allow_invalid_utf8 = true;  // replaced by U+FFFD in the handler
  auto parser = std::make_unique<json::basic_parser<CreateRequestHandler>>(options);
  json::error_code ec;
  parser->write_some(false, text.data(), text.size(), ec);
  if (ec) return model::Fail(ec.message());
  if (!parser->done()) return model::Fail("unexpected end of JSON input");
  return std::move(parser->handler().request);
}

std::string queryValue(std::string_view raw_query, std::string_view key) {
  auto unescape = [](std::string_view s) -> std::optional<std::string> {
    std::string plus(s);
    for (char& c : plus) {
      if (c == '+') c = ' ';
    }
    boost::system::result<boost::urls::pct_string_view> escaped =
        boost::urls::make_pct_string_view(plus);
    if (!escaped) return std::nullopt;
    std::string out;
    escaped->decode({}, boost::urls::string_token::assign_to(out));
    return out;
  };
  while (!raw_query.empty()) {
    const std::size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    std::optional<std::string> k = unescape(pair.substr(0, eq));
    if (!k) continue;
    std::optional<std::string> v =
        unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!v) continue;
    if (*k == key) return *v;
  }
  return {};
}

Reply getRepos(const Services& services, const Call& call) {
  const std::string user_id = queryValue(call.query, "user_id");
  // A list that grows past the gate's size needs the gate's turn: without it, the part read
  // is dropped and the request waits for the turn, then reads the list again from the start.
  ListGate& gate = LargeLists();
  bool turn = call.retried;  // the gate gave this request the turn
  if (turn) ListGate::GiveBack();
  std::size_t bytes = 0;
  db::ListBound bound{.take = [&](const model::Repo& r) {
    bytes += RecordBytes(r);
    return turn || bytes <= gate.Large() || (turn = gate.TryTake());
  }};
  model::Result<std::vector<model::Repo>> repos =
      user_id.empty() ? services.repos.ListByStatus(model::kStatusDeployed, &bound)
                      : services.repos.ListByUser(user_id, &bound);
  if (bound.stopped) {
    return Reply{.retry_when = [&gate](std::function<void()> granted) {
      gate.WhenFree(std::move(granted));
    }};
  }
  if (!repos) {
    if (turn) gate.Loaded(0);
    return storeError(repos.error(), 500);
  }
  if (call.user) std::erase_if(*repos, [&](const model::Repo& r) { return hiddenFrom(call, r); });
  if (jsonBound(*repos) <= kStreamedListBytes) {
    Reply reply = JSONReply(model::ToJSON(*repos));
    if (turn) gate.Loaded(0);
    return reply;
  }
  std::size_t held = 0;
  if (turn) {
    for (const model::Repo& r : *repos) held += RecordBytes(r);
  }
  Reply reply = JSONReply({});
  reply.body.clear();
  reply.source = std::make_shared<RepoListBody>(std::move(*repos), turn ? &gate : nullptr);
  if (turn) gate.Loaded(held);
  return reply;
}

Reply createRepo(const Services& services, const Call& call) {
  model::Result<CreateRepoRequest> request = decodeCreateRepoRequest(call.body);
  if (!request) return PlainError("Invalid JSON", 400);
  if (call.user && request->user_id != *call.user) return PlainError("forbidden", 403);
  model::Repo repo{.repo_url = std::move(request->repo_url),
                   .status = std::string(model::kStatusNeedToDeploy),
                   .user_id = std::move(request->user_id),
                   .type = std::move(request->type)};
  if (std::optional<std::string> refused = model::NulFieldError(repo)) {
    return PlainError(*refused, 400);
  }
  // May resolve the URL's host: this handler runs on the blocking pool.
  if (std::optional<std::string> refused = services.url_policy.Check(repo.repo_url)) {
    return PlainError(*refused, 400);
  }
  if (std::optional<Reply> full = QueueFull(services)) return *full;
  const db::Notice notice{.event = events::kRepoCreated};
  if (model::Status created = services.repos.Create(repo, &notice); !created) {
    return storeError(created.error(), 500);
  }
  services.bus->Publish(std::make_shared<const events::Event>(
      events::NewRepoEvent(repo, std::string(events::kRepoCreated))));
  return RecordReply(repo, 201);
}

Reply getRepo(const Services& services, const Call& call) {
  model::Result<model::Repo> repo = services.repos.Get(call.id);
  if (!repo) return RecordReadFailed(services, repo.error());
  if (hiddenFrom(call, *repo)) return missingRecord();
  return RecordReply(*repo);
}

Reply deleteRepo(const Services& services, const Call& call) {
  return changeStatus(services, call, model::kStatusDeleted, events::kRepoDeleted, true);
}

Reply stopRepo(const Services& services, const Call& call) {
  return changeStatus(services, call, model::kStatusStopped, events::kRepoUpdated, false);
}

Reply restartRepo(const Services& services, const Call& call) {
  return changeStatus(services, call, model::kStatusRestarting, events::kRepoUpdated, false);
}

}  // namespace korvane::api
