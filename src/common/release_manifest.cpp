/*
 * Turns a release manifest into JSON text and back. Reading scans the raw text for nesting depth,
 * parses it, then walks the fields through a Reader into a ReleaseManifest. The walk and its
 * Reader share one problem string: once it is set, further field reads give empty values, so the
 * result is judged once at the end. Signature, sequence floor and expiry are not looked at here;
 * verify_release handles them around read_manifest. Both directions spell out the same keys, so a
 * changed field needs both edited.
 */
#include "common/release_manifest.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace murvek {

namespace {

using Json = nlohmann::ordered_json;

// Deeper than this is no manifest, and the JSON reader recurses once per level.
constexpr int kMaxDepth = 16;

// Works on the raw text because the limit has to hold before the parser runs. What write_manifest
// produces nests four deep (root, game, entries, entry); the seventeenth open bracket ends the
// scan.
bool too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and brackets inside names are not counted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

Json file_json(const ManifestFile& f) {
  Json j;
  j["name"] = f.name;
  j["size"] = f.size;
  j["sha256"] = f.sha256;
  return j;
}

// Reads the fields of one object; the first problem wins and names its key by its full path.
class Reader {
 public:
  // Keeps a reference, so the string must outlive the reader; read_manifest also writes to it
  // directly.
  explicit Reader(std::string& problem) : problem_(problem) {}

  // Null means the key is missing or an earlier problem stands; either way the problem is already
  // recorded and callers just return an empty value. The pointer leads into the parsed document
  // and is valid only as long as that is.
  const Json* member(const Json& object, const std::string& path, const char* key) {
    if (!problem_.empty()) return nullptr;
    auto it = object.find(key);
    if (it == object.end()) {
      problem_ = reason_text(ReasonKind::manifest_field_missing, path + key);
      return nullptr;
    }
    return &*it;
  }

  void wrong(const std::string& path, const char* key, ReasonKind what) {
    if (problem_.empty())
      problem_ = reason_text(ReasonKind::manifest_field_wrong, {path + key, reason_form(what)});
  }

  std::string text(const Json& object, const std::string& path, const char* key) {
    const Json* v = member(object, path, key);
    if (!v) return {};
    if (!v->is_string()) {
      wrong(path, key, ReasonKind::not_text);
      return {};
    }
    return v->get<std::string>();
  }

  // The library stores non-negative integers as unsigned, so -1, 1.0 and "1" are all refused.
  // `most` protects the narrowing casts of the callers: a crc32 of 4294967296 is refused here
  // instead of becoming 0.
  std::uint64_t number(const Json& object, const std::string& path, const char* key,
                       std::uint64_t most = std::numeric_limits<std::uint64_t>::max()) {
    const Json* v = member(object, path, key);
    if (!v) return 0;
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > most) {
      wrong(path, key, ReasonKind::not_number);
      return 0;
    }
    return v->get<std::uint64_t>();
  }

  std::int64_t signed_number(const Json& object, const std::string& path, const char* key) {
    const Json* v = member(object, path, key);
    if (!v) return 0;
    // Non-negative values arrive as unsigned, so the upper bound is tested before the conversion:
    // 9223372036854775808 would otherwise turn negative.
    if (!v->is_number_integer() ||
        (v->is_number_unsigned() &&
         v->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))) {
      wrong(path, key, ReasonKind::not_number);
      return 0;
    }
    return v->get<std::int64_t>();
  }

  std::string sha256(const Json& object, const std::string& path, const char* key) {
    std::string s = text(object, path, key);
    if (problem_.empty() && !is_sha256_hex(s)) wrong(path, key, ReasonKind::not_sha256);
    return s;
  }

  const Json* object(const Json& parent, const std::string& path, const char* key) {
    const Json* v = member(parent, path, key);
    if (v && !v->is_object()) {
      wrong(path, key, ReasonKind::not_object);
      return nullptr;
    }
    return v;
  }

  // May return a half-filled file; that is harmless because the recorded problem makes
  // read_manifest drop the whole manifest. The path grows with each level, so a bad hash is
  // reported as "game.archive.sha256".
  ManifestFile file(const Json& parent, const std::string& path, const char* key) {
    ManifestFile f;
    const Json* o = object(parent, path, key);
    if (!o) return f;
    const std::string inner = path + key + ".";
    f.name = text(*o, inner, "name");
    if (problem_.empty() && f.name.empty()) wrong(inner, "name", ReasonKind::empty);
    f.size = number(*o, inner, "size");
    f.sha256 = sha256(*o, inner, "sha256");
    return f;
  }

 private:
  std::string& problem_;
};

}  // namespace

// Upper-case digits are refused, which leaves each digest a single spelling.
bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The ordered JSON type keeps keys in the order they are set here. The signature covers the exact
// bytes, so key order, indentation and the final line break are all part of what gets signed.
std::string write_manifest(const ReleaseManifest& m) {
  Json entries = Json::array();
  for (const ManifestEntry& e : m.game.entries) {
    Json j;
    j["path"] = e.path;
    j["compressed_size"] = e.compressed_size;
    j["uncompressed_size"] = e.uncompressed_size;
    j["crc32"] = e.crc32;
    j["sha256"] = e.sha256;
    j["method"] = e.method;
    j["local_header_offset"] = e.local_header_offset;
    // Left out when unset, so that no mode and a mode of 0 stay different after reading back.
    if (e.mode) j["mode"] = *e.mode;
    entries.push_back(std::move(j));
  }
  Json game;
  game["version"] = m.game.version;
  game["archive"] = file_json(m.game.archive);
  game["entries"] = std::move(entries);
  Json launcher;
  launcher["version"] = m.launcher.version;
  launcher["appimage"] = file_json(m.launcher.appimage);
  Json j;
  j["format"] = m.format;
  j["sequence"] = m.sequence;
  j["expires"] = m.expires;
  j["key_id"] = m.key_id;
  j["game"] = std::move(game);
  j["launcher"] = std::move(launcher);
  if (!m.mirrors.empty()) j["mirrors"] = m.mirrors;
  // Names are the archive's own bytes; the writer must not stop at one that is not UTF-8.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Result<ReleaseManifest> read_manifest(std::string_view text) {
  if (too_deep(text)) return fail(ReasonKind::manifest_too_deep);
  // With exceptions turned off, bad syntax comes back as a discarded value, which the next line
  // turns into an ordinary failure.
  const Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return fail(ReasonKind::manifest_not_json);
  if (!j.is_object()) return fail(ReasonKind::manifest_not_object);

  std::string problem;
  Reader r(problem);
  ReleaseManifest m;
  m.format = static_cast<std::uint32_t>(r.number(j, "", "format", 0xffffffffu));
  // Checked before any other field, so a manifest of another format is reported as such and not as
  // one with missing fields.
  if (problem.empty() && m.format != kManifestFormat)
    return fail(ReasonKind::manifest_unknown_format, {std::to_string(m.format)});
  m.sequence = r.number(j, "", "sequence");
  m.expires = r.signed_number(j, "", "expires");
  m.key_id = r.text(j, "", "key_id");

  if (const Json* game = r.object(j, "", "game")) {
    m.game.version = r.text(*game, "game.", "version");
    m.game.archive = r.file(*game, "game.", "archive");
    const Json* entries = r.member(*game, "game.", "entries");
    if (entries && !entries->is_array()) r.wrong("game.", "entries", ReasonKind::not_list);
    if (entries && entries->is_array()) {
      m.game.entries.reserve(entries->size());
      // Stops at the first bad entry, so the index in the message is the one at fault, such as
      // "game.entries[3].crc32".
      for (std::size_t i = 0; i < entries->size() && problem.empty(); ++i) {
        const Json& e = (*entries)[i];
        const std::string path = "game.entries[" + std::to_string(i) + "].";
        // A lookup in a non-object finds nothing, so without this test an entry that is a plain
        // number would be reported as lacking "path".
        if (!e.is_object()) {
          problem = reason_text(
              ReasonKind::manifest_field_wrong,
              {"game.entries[" + std::to_string(i) + "]", reason_form(ReasonKind::not_object)});
          break;
        }
        ManifestEntry entry;
        entry.path = r.text(e, path, "path");
        entry.compressed_size = r.number(e, path, "compressed_size");
        entry.uncompressed_size = r.number(e, path, "uncompressed_size");
        entry.crc32 = static_cast<std::uint32_t>(r.number(e, path, "crc32", 0xffffffffu));
        entry.sha256 = r.sha256(e, path, "sha256");
        entry.method = static_cast<std::uint16_t>(r.number(e, path, "method", 0xffffu));
        entry.local_header_offset = r.number(e, path, "local_header_offset");
        // Only an absent key counts as no mode; an explicit null is present and fails as not a
        // number.
        if (e.contains("mode"))
          entry.mode = static_cast<std::uint32_t>(r.number(e, path, "mode", 0xffffu));
        m.game.entries.push_back(std::move(entry));
      }
    }
  }
  if (const Json* launcher = r.object(j, "", "launcher")) {
    m.launcher.version = r.text(*launcher, "launcher.", "version");
    m.launcher.appimage = r.file(*launcher, "launcher.", "appimage");
  }
  // Looked up directly because member() would record a missing key as a problem, and
  // write_manifest omits an empty list.
  if (const auto mirrors = j.find("mirrors"); mirrors != j.end() && problem.empty()) {
    if (!mirrors->is_array()) r.wrong("", "mirrors", ReasonKind::not_list);
    // The array test is repeated here because a string or object also has a size, and indexing it
    // by number would throw.
    for (std::size_t i = 0; mirrors->is_array() && i < mirrors->size() && problem.empty(); ++i) {
      const Json& base = (*mirrors)[i];
      if (!base.is_string() || base.get<std::string>().empty())
        problem = reason_text(
            ReasonKind::manifest_field_wrong,
            {"mirrors[" + std::to_string(i) + "]", reason_form(ReasonKind::not_address)});
      else
        m.mirrors.push_back(base.get<std::string>());
    }
  }
  // All or nothing: fields read before the problem are discarded with the rest.
  if (!problem.empty()) return fail(problem);
  return m;
}

}  // namespace murvek
