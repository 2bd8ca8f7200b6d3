/*
 * Splits the page's three-line message into a BridgeCall that is either ready to run or carries
 * the text to reject it with. The id is read first, then the name, then the arguments; the first
 * part that fails sets `error` and ends the reading, and what was read before it stays in the
 * call. Both JSON parts pass a depth-limited syntax check before a value is built from them.
 */
#include "host/bridge_call.hpp"

#include "common/player_text.hpp"

#include <charconv>

namespace murvek::host {

namespace {

using json = nlohmann::json;

// Checks syntax and depth in one pass without building anything.
class DepthCheck : public json::json_sax_t {
 public:
  bool too_deep = false;
  std::string error;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool key(string_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception& e) override {
    error = e.what();
    // The reader's own words without its internal exception tag.
    if (auto end = error.find("] "); error.starts_with("[json.exception.") && end != error.npos)
      error.erase(0, end + 2);
    return false;
  }

 private:
  // Objects and arrays count alike: the 64th level passes, the 65th returns false. That stops the
  // reader without a parse_error, so `error` stays empty and `too_deep` has to carry the reason.
  bool open() {
    if (++depth_ <= kMaxArgumentDepth) return true;
    too_deep = true;
    return false;
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
};

// The value, or why it cannot be read.
std::optional<json> read_json(std::string_view text, std::string& why) {
  DepthCheck check;
  if (!json::sax_parse(text.begin(), text.end(), &check)) {
    why = check.too_deep
              ? "verschachtelt tiefer als " + std::to_string(kMaxArgumentDepth) + " Ebenen"
              : check.error;
    return std::nullopt;
  }
  return json::parse(text.begin(), text.end(), nullptr, false);
}

// Takes digits alone, up to the last character: "42" gives 42, while "42x", "+42", an empty line
// or a number beyond 64 bits gives nothing.
std::optional<std::uint64_t> read_id(std::string_view text) {
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return id;
}

}  // namespace

BridgeCall parse_bridge_call(std::string_view text) {
  BridgeCall call;
  const auto first = text.find('\n');
  // Only the first two line breaks divide the message; later ones belong to the arguments' JSON.
  const auto second = first == text.npos ? text.npos : text.find('\n', first + 1);
  if (first != text.npos) call.id = read_id(text.substr(0, first));
  // "7\nfoo" lands here with id 7 already set, so its rejection can still be addressed.
  if (!call.id || second == text.npos) {
    call.error = failure_text(FailureKind::call_invalid);
    return call;
  }

  std::string why;
  auto name = read_json(text.substr(first + 1, second - first - 1), why);
  if (!name || !name->is_string()) {
    call.error = failure_text(FailureKind::call_name_unreadable);
    return call;
  }
  call.name = name->get<std::string>();

  auto args = read_json(text.substr(second + 1), why);
  if (!args) {
    call.error = failure_text(FailureKind::arguments_unreadable, {call.name, why});
    return call;
  }
  call.args = std::move(*args);
  return call;
}

}  // namespace murvek::host
