/*
 * Decides from response headers alone whether a partial answer fits the bytes already held,
 * reporting the first mismatch as a reason.
 */
#include "common/resume_policy.hpp"

#include "common/ascii_case.hpp"
#include "common/download.hpp"
#include "common/player_text.hpp"

namespace murvek {

// An ETag of W/"a" is passed over in favour of Last-Modified.
std::string resume_validator(const HttpHead& head) {
  const bool strong = !head.etag.empty() && !head.etag.starts_with("W/");
  return strong ? head.etag : head.last_modified;
}

bool is_identity_encoding(std::string_view encoding) {
  // The length test keeps longer values that merely start with "identity" from passing.
  return encoding.empty() || (encoding.size() == 8 && starts_with_nocase(encoding, "identity"));
}

std::optional<std::string> range_answer_problem(const HttpHead& head, std::uint64_t begin,
                                                std::uint64_t end, std::uint64_t file_size,
                                                const std::string& validator) {
  std::uint64_t from = 0, to = 0, total = 0;
  if (head.status != 206) return reason_text(ReasonKind::range_status, std::to_string(head.status));
  // Content-Range names the last byte inclusively: for [100, 200) it has to say 100-199, so `to` +
  // 1 is compared with `end`.
  if (!parse_content_range(head.content_range, from, to, total) || from != begin || to + 1 != end ||
      total != file_size)
    return reason_text(ReasonKind::range_other, head.content_range);
  if (!is_identity_encoding(head.content_encoding))
    return reason_text(ReasonKind::range_encoded, head.content_encoding);
  // An absent length is accepted.
  if (head.content_length && *head.content_length != end - begin)
    return reason_text(ReasonKind::range_length);
  if (const std::string v = resume_validator(head); v != validator)
    return reason_text(ReasonKind::file_changed, v);
  return std::nullopt;
}

}  // namespace murvek
