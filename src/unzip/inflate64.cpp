/*
 * Decodes one deflate64 stream block by block, pulling compressed bytes through one callback and
 * handing decoded bytes out through another. A bit reader feeds the block decoders, which turn
 * Huffman symbols into literals and back references and write them to a sliding buffer that
 * doubles as the history for those references. Each step starts at the bit position the previous
 * one left, so reads must follow the stream's order exactly. Bad data and failing callbacks are
 * thrown as two small internal types, which the entry point turns into a result value.
 */
#include "unzip/inflate64.hpp"

#include <array>
#include <cstring>
#include <vector>

namespace murvek {

namespace {

constexpr unsigned kMaxBits = 15;
constexpr std::size_t kWindow = 65536;
constexpr std::size_t kMaxMatch = 65538;
constexpr std::size_t kFlushAt = kWindow + 256 * 1024;
constexpr std::size_t kInputSize = 64 * 1024;

// Symbol 257 is index 0. A match length is the base plus the value of the extra bits: index 8 has
// base 11 and one extra bit, so it covers 11 and 12.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<std::uint16_t, 32> kDistBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistExtra = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                                     4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                                     10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

struct Corrupt {
  const char* what;
};
struct Stopped {
  Inflate64Outcome outcome;
};

// Least significant bit first, as deflate packs its bits.
class BitReader {
 public:
  explicit BitReader(const Inflate64Input& input) : input_(input), data_(kInputSize) {}

  // Makes at least `n` bits (n <= 32) available unless the input ends first.
  void want(unsigned n) {
    while (count_ < n) {
      if (pos_ == len_ && !fetch()) return;
      bits_ |= std::uint64_t{data_[pos_++]} << count_;
      count_ += 8;
    }
  }

  std::uint32_t peek(unsigned n) {
    want(n);
    // At the end of the input the missing high bits read as 0. That lets decode look further ahead
    // than the last code is long; consume complains once bits that do not exist are used.
    return static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << n) - 1));
  }

  void consume(unsigned n) {
    if (n > count_) throw Corrupt{"unexpected end of data"};
    bits_ >>= n;
    count_ -= n;
  }

  std::uint32_t take(unsigned n) {
    std::uint32_t v = peek(n);
    consume(n);
    return v;
  }

  void align_to_byte() { consume(count_ % 8); }

  // Copies up to `size` whole bytes from the stream; returns how many (0 only at the end).
  std::size_t take_bytes(std::uint8_t* out, std::size_t size) {
    std::size_t n = 0;
    // Whole bytes already in the bit buffer come before those in data_ and must go out first. The
    // caller aligns beforehand, so no odd bits are left when the copy passes on to data_.
    while (n < size && count_ >= 8) {
      out[n++] = static_cast<std::uint8_t>(bits_);
      consume(8);
    }
    if (n == size) return n;
    if (pos_ == len_ && !fetch()) return n;
    std::size_t chunk = std::min(size - n, len_ - pos_);
    std::memcpy(out + n, data_.data() + pos_, chunk);
    pos_ += chunk;
    return n + chunk;
  }

 private:
  bool fetch() {
    if (ended_) return false;
    std::ptrdiff_t got = input_(data_.data(), data_.size());
    if (got < 0) throw Stopped{Inflate64Outcome::input_failed};
    if (got == 0) {
      ended_ = true;
      return false;
    }
    pos_ = 0;
    len_ = static_cast<std::size_t>(got);
    return true;
  }

  const Inflate64Input& input_;
  std::vector<std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool ended_ = false;
  std::uint64_t bits_ = 0;
  unsigned count_ = 0;
};

// One lookup of as many bits as the longest code in use gives symbol and code length; length 0
// marks an unused code. The table is only as large as the codes need: a stream of tiny blocks
// must not cost a full-size table each.
class Huffman {
 public:
  // Assigns canonical codes from lengths of 0 to 15, where 0 is an unused symbol. Lengths 2, 1, 2
  // for symbols 0, 1, 2 give the codes 10, 0 and 11 and a table of four: with bits reversed,
  // symbol 0 sits at index 1, symbol 1 at 0 and 2, symbol 2 at 3.
  void build(const std::uint8_t* lengths, std::size_t n) {
    std::array<std::uint16_t, kMaxBits + 1> count{};
    for (std::size_t s = 0; s < n; ++s) ++count[lengths[s]];
    count[0] = 0;
    int left = 1;
    bits_ = 1;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
      // `left` counts the codes still free at this length; below zero, two symbols would share
      // table slots. Codes left over are accepted, since their slots stay 0 and decode rejects
      // them.
      left = (left << 1) - count[len];
      if (left < 0) throw Corrupt{"over-subscribed code lengths"};
      if (count[len] != 0) bits_ = len;
    }
    std::array<std::uint32_t, kMaxBits + 2> next{};
    for (unsigned len = 1; len <= kMaxBits; ++len) next[len + 1] = (next[len] + count[len]) << 1;
    table_.assign(std::size_t{1} << bits_, 0);
    for (std::size_t s = 0; s < n; ++s) {
      unsigned len = lengths[s];
      if (len == 0) continue;
      std::uint32_t code = next[len]++;
      std::uint32_t reversed = 0;
      for (unsigned b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
      auto entry = static_cast<std::uint16_t>((s << 4) | len);
      // The higher index bits belong to whatever follows the code, so the entry is repeated for
      // every value they can take.
      for (std::uint32_t i = reversed; i < table_.size(); i += 1u << len) table_[i] = entry;
    }
  }

  unsigned decode(BitReader& in) const {
    std::uint16_t entry = table_[in.peek(bits_)];
    unsigned len = entry & 15u;
    if (len == 0) throw Corrupt{"invalid code"};
    in.consume(len);
    return entry >> 4;
  }

 private:
  std::vector<std::uint16_t> table_;
  unsigned bits_ = 1;
};

// Decoded bytes with the last 64 KiB kept for back references; flushed in large pieces.
class Window {
 public:
  explicit Window(const Inflate64Output& output)
      : output_(output), data_(kFlushAt + kMaxMatch + 8) {}

  // Room for at least one longest match or `kMaxMatch` literal bytes.
  void make_room() {
    // Below the threshold at least 65538 bytes are free, so literal and copy need no bounds check
    // of their own as long as this runs before each symbol.
    if (pos_ < kFlushAt) return;
    // Must come before the slide, which overwrites output. Afterwards the kept 64 KiB count as
    // flushed, so they are not handed out twice.
    flush();
    std::memmove(data_.data(), data_.data() + pos_ - kWindow, kWindow);
    pos_ = kWindow;
    flushed_ = kWindow;
  }

  void literal(std::uint8_t byte) {
    data_[pos_++] = byte;
    ++total_;
  }

  void copy(std::size_t distance, std::size_t length) {
    // `total_` counts the whole stream and is not reset by the slide; early on it keeps a
    // reference from reaching before the first byte.
    if (distance > total_ || distance > kWindow) throw Corrupt{"distance too far back"};
    std::uint8_t* to = data_.data() + pos_;
    const std::uint8_t* from = to - distance;
    if (distance >= length) {
      std::memcpy(to, from, length);
    } else {
      // Source and target overlap: distance 1 and length 5 repeat the last byte five times. The
      // copy must go forwards byte by byte, because later steps read what earlier ones have just
      // written.
      for (std::size_t i = 0; i < length; ++i) to[i] = from[i];
    }
    pos_ += length;
    total_ += length;
  }

  // Space for raw bytes of a stored block.
  std::uint8_t* raw_space(std::size_t& size) {
    size = kFlushAt + kMaxMatch - pos_;
    return data_.data() + pos_;
  }
  void raw_added(std::size_t n) {
    pos_ += n;
    total_ += n;
  }

  void flush() {
    if (pos_ > flushed_ && !output_(data_.data() + flushed_, pos_ - flushed_)) {
      throw Stopped{Inflate64Outcome::output_failed};
    }
    flushed_ = pos_;
  }

 private:
  const Inflate64Output& output_;
  std::vector<std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::size_t flushed_ = 0;
  std::uint64_t total_ = 0;
};

void stored_block(BitReader& in, Window& out) {
  in.align_to_byte();
  std::uint32_t len = in.take(16);
  std::uint32_t nlen = in.take(16);
  if ((len ^ 0xffffu) != nlen) throw Corrupt{"stored block length mismatch"};
  while (len > 0) {
    out.make_room();
    std::size_t room = 0;
    std::uint8_t* to = out.raw_space(room);
    std::size_t got = in.take_bytes(to, std::min<std::size_t>(room, len));
    if (got == 0) throw Corrupt{"unexpected end of data"};
    out.raw_added(got);
    len -= static_cast<std::uint32_t>(got);
  }
}

void read_dynamic_trees(BitReader& in, Huffman& litlen, Huffman& dist) {
  unsigned nlit = in.take(5) + 257;
  unsigned ndist = in.take(5) + 1;
  unsigned ncode = in.take(4) + 4;
  if (nlit > 286) throw Corrupt{"too many length codes"};
  std::array<std::uint8_t, 19> code_lengths{};
  for (unsigned i = 0; i < ncode; ++i) code_lengths[kCodeLengthOrder[i]] = in.take(3);
  Huffman code_tree;
  code_tree.build(code_lengths.data(), code_lengths.size());

  // Both sets of lengths are read as one run: a repeat may begin in the literal codes and end in
  // the distance codes.
  std::array<std::uint8_t, 286 + 32> lengths{};
  unsigned n = 0;
  while (n < nlit + ndist) {
    unsigned sym = code_tree.decode(in);
    unsigned repeat = 0;
    std::uint8_t value = 0;
    if (sym < 16) {
      lengths[n++] = static_cast<std::uint8_t>(sym);
      continue;
    } else if (sym == 16) {
      if (n == 0) throw Corrupt{"repeat without a previous length"};
      value = lengths[n - 1];
      repeat = 3 + in.take(2);
    } else if (sym == 17) {
      repeat = 3 + in.take(3);
    } else {
      repeat = 11 + in.take(7);
    }
    if (n + repeat > nlit + ndist) throw Corrupt{"too many code lengths"};
    while (repeat-- > 0) lengths[n++] = value;
  }
  // Without symbol 256 coded_block would have no way to return normally. `nlit` is at least 257,
  // so this index lies among the literal codes.
  if (lengths[256] == 0) throw Corrupt{"no end-of-block code"};
  litlen.build(lengths.data(), nlit);
  dist.build(lengths.data() + nlit, ndist);
}

// The fixed trees never change: built once, shared by every stream and thread.
struct FixedTrees {
  Huffman litlen;
  Huffman dist;
};

const FixedTrees& fixed_trees() {
  static const FixedTrees trees = [] {
    FixedTrees t;
    std::array<std::uint8_t, 288> lengths{};
    // Symbols 286 and 287 are rejected in coded_block but must have lengths here: with them 152
    // codes are 8 bits long and the first 9-bit code is (48 + 152) << 1 = 400. Without them the
    // 9-bit codes would shift.
    for (unsigned s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    t.litlen.build(lengths.data(), lengths.size());
    std::array<std::uint8_t, 32> dist_lengths;
    dist_lengths.fill(5);
    t.dist.build(dist_lengths.data(), dist_lengths.size());
    return t;
  }();
  return trees;
}

void coded_block(BitReader& in, Window& out, const Huffman& litlen, const Huffman& dist) {
  for (;;) {
    out.make_room();
    unsigned sym = litlen.decode(in);
    if (sym < 256) {
      out.literal(static_cast<std::uint8_t>(sym));
      continue;
    }
    if (sym == 256) return;
    sym -= 257;
    if (sym >= kLengthBase.size()) throw Corrupt{"invalid length code"};
    std::size_t length = kLengthBase[sym] + in.take(kLengthExtra[sym]);
    unsigned dsym = dist.decode(in);
    std::size_t distance = kDistBase[dsym] + in.take(kDistExtra[dsym]);
    out.copy(distance, length);
  }
}

}  // namespace

// Input is fetched in chunks of up to 64 KiB, so bytes after the last block may be taken from the
// source too; they are ignored.
Inflate64Result inflate64(const Inflate64Input& input, const Inflate64Output& output) {
  try {
    BitReader in(input);
    Window out(output);
    Huffman litlen;
    Huffman dist;
    bool last = false;
    while (!last) {
      last = in.take(1) != 0;
      switch (in.take(2)) {
        case 0:
          stored_block(in, out);
          break;
        case 1:
          coded_block(in, out, fixed_trees().litlen, fixed_trees().dist);
          break;
        case 2:
          read_dynamic_trees(in, litlen, dist);
          coded_block(in, out, litlen, dist);
          break;
        default:
          throw Corrupt{"invalid block type"};
      }
    }
    // Only a stream decoded to its end gets its tail flushed. On bad data, whatever the last flush
    // did not cover is dropped, though earlier pieces may already have gone out.
    out.flush();
    return {Inflate64Outcome::done, {}};
  } catch (const Corrupt& c) {
    return {Inflate64Outcome::corrupt, c.what};
  } catch (const Stopped& s) {
    return {s.outcome, {}};
  }
}

}  // namespace murvek
