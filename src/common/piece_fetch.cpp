#include "common/piece_fetch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/player_text.hpp"
#include "common/resume_policy.hpp"

namespace murvek {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMinPiece = 4 << 20;
constexpr std::uint64_t kMaxPiece = 16 << 20;
// A source that sends nothing for this long while another could serve is given up.
constexpr long kStallWindowS = 5;
// A step up in connections must bring this much more throughput to be kept.
constexpr double kWorthwhileGain = 1.2;

struct Piece {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::string data;
  std::size_t source = 0;
  std::size_t failures = 0;  // on the last source left
};

struct PieceProblem {
  std::string why;
  bool refused = false;  // an answer that is not this piece, as against one that broke off
};

class Scheduler {
 public:
  Scheduler(const PieceFetch& fetch, const std::function<bool(std::string_view)>& sink)
      : f_(fetch),
        sink_(sink),
        end_(fetch.end == 0 ? fetch.file_size : std::min(fetch.end, fetch.file_size)),
        next_(fetch.begin),
        written_(fetch.begin),
        validators_(fetch.sources.size()),
        in_flight_(fetch.sources.size(), 0) {
    out_.bytes_from.assign(f_.sources.size(), 0);
    out_.dropped.assign(f_.sources.size(), false);
    for (std::size_t i = 0; i < f_.sources.size(); ++i) validators_[i] = f_.sources[i].validator;
    target_ = std::min(2u, std::max(1u, f_.max_connections));
  }

  PieceOutcome run() {
    if (f_.sources.empty()) {
      out_.failure = reason_text(ReasonKind::no_source);
      return out_;
    }
    std::vector<std::thread> workers;
    const unsigned n = std::max(1u, f_.max_connections);
    for (unsigned i = 0; i < n; ++i) workers.emplace_back([this, i] { work(i); });
    hand_on();
    {
      std::unique_lock lock(mutex_);
      halt(lock);
    }
    for (std::thread& t : workers) t.join();
    out_.validators = validators_;
    return out_;
  }

 private:
  std::uint64_t piece_size() const {
    // As big as the window allows with every connection busy: fewer requests, each costing a
    // round trip of idle line.
    return std::clamp<std::uint64_t>(f_.window / target_, kMinPiece, kMaxPiece);
  }

  std::size_t live_sources() const {
    return static_cast<std::size_t>(std::count(out_.dropped.begin(), out_.dropped.end(), false));
  }

  bool may_claim(unsigned worker) const {
    if (worker >= target_) return false;
    if (!retry_.empty()) return true;
    if (next_ >= end_) return false;
    const std::uint64_t end = std::min(end_, next_ + piece_size());
    return end - written_ <= f_.window;
  }

  // The live source with the fewest pieces under way; the primary first among equals.
  std::size_t pick_source() const {
    std::size_t best = f_.sources.size();
    for (std::size_t i = 0; i < f_.sources.size(); ++i)
      if (!out_.dropped[i] && (best == f_.sources.size() || in_flight_[i] < in_flight_[best]))
        best = i;
    return best;
  }

  void work(unsigned worker) {
    // One connection per worker, kept from piece to piece: no new handshake and slow start
    // for each.
    HttpSession session;
    std::unique_lock lock(mutex_);
    for (;;) {
      // A piece under way may still fail and come back, so idle workers wait for the end.
      changed_.wait(lock, [&] { return stop_ || may_claim(worker); });
      if (stop_) return;
      Piece piece;
      if (!retry_.empty()) {
        auto first =
            std::min_element(retry_.begin(), retry_.end(),
                             [](const Piece& a, const Piece& b) { return a.begin < b.begin; });
        piece = std::move(*first);
        retry_.erase(first);
      } else {
        piece.begin = next_;
        piece.end = std::min(end_, next_ + piece_size());
        next_ = piece.end;
        // Buffers go round: freed and taken anew, pieces this big would stay with the heap.
        if (!spare_.empty()) {
          piece.data = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      const std::size_t source = pick_source();
      if (source == f_.sources.size()) return halt(lock);
      if (piece.source != source) piece.data.clear();  // another server's bytes start afresh
      piece.source = source;
      ++in_flight_[source];
      out_.peak_connections = std::max(out_.peak_connections, ++active_);
      const bool alone = live_sources() == 1;
      lock.unlock();

      std::optional<PieceProblem> problem = fetch_piece(piece, alone, session);

      lock.lock();
      --active_;
      --in_flight_[source];
      if (!problem) {
        const std::uint64_t begin = piece.begin;
        done_.emplace(begin, std::move(piece));
      } else if (!stop_) {
        settle(std::move(piece), *problem, lock);
      }
      changed_.notify_all();
    }
  }

  // A failed piece goes to another source; the last one left gets the resumes a whole download
  // would, for each piece.
  void settle(Piece piece, const PieceProblem& problem, std::unique_lock<std::mutex>& lock) {
    const std::size_t source = piece.source;
    if (!out_.dropped[source] && live_sources() > 1) {
      out_.dropped[source] = true;
      retry_.push_back(std::move(piece));
      return;
    }
    if (out_.dropped[source] && live_sources() > 0) {
      retry_.push_back(std::move(piece));
      return;
    }
    if (problem.refused || piece.failures >= f_.http.resume_pauses.size() ||
        (out_.dropped[source] && live_sources() == 0)) {
      if (!out_.failure) out_.failure = problem.why;
      return halt(lock);
    }
    const auto pause = f_.http.resume_pauses[piece.failures++];
    lock.unlock();
    std::this_thread::sleep_for(pause);
    lock.lock();
    retry_.push_back(std::move(piece));
  }

  // One request for what `piece` still lacks; the failure says why, for the log.
  std::optional<PieceProblem> fetch_piece(Piece& piece, bool alone, HttpSession& session) {
    const std::size_t source = piece.source;
    const std::uint64_t at = piece.begin + piece.data.size();
    HttpOptions options = f_.http;
    options.session = &session;
    if (!alone) options.low_speed_window_s = std::min(options.low_speed_window_s, kStallWindowS);
    options.headers.push_back("Range: bytes=" + std::to_string(at) + "-" +
                              std::to_string(piece.end - 1));
    std::string validator;
    {
      std::lock_guard lock(mutex_);
      validator = validators_[source];
    }
    if (!validator.empty()) options.headers.push_back("If-Range: " + validator);
    if (piece.data.capacity() < piece.end - piece.begin)
      piece.data.reserve(piece.end - piece.begin);

    std::optional<std::string> refused;
    const Clock::time_point asked = Clock::now();
    auto on_head = [&](const HttpHead& head) {
      const long us =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked).count();
      // The quickest answer is a round trip on a standing connection; new ones add handshakes.
      for (long seen = answer_us_.load();
           (seen == 0 || us < seen) && !answer_us_.compare_exchange_weak(seen, us);) {
      }
      const std::string got = validator.empty() ? resume_validator(head) : validator;
      refused = range_answer_problem(head, at, piece.end, f_.file_size, got);
      if (!refused && got.empty()) refused = reason_text(ReasonKind::no_validator);
      if (!refused && validator.empty()) {
        std::lock_guard lock(mutex_);
        if (validators_[source].empty()) validators_[source] = got;
        if (validators_[source] != got) refused = reason_text(ReasonKind::file_changed, got);
      }
      return !refused;
    };
    auto on_chunk = [&](std::string_view bytes) {
      if (stop_flag_) return false;
      if (bytes.size() > piece.end - piece.begin - piece.data.size()) {
        refused = reason_text(ReasonKind::range_too_long);
        return false;
      }
      piece.data.append(bytes);
      received_ += bytes.size();
      return true;
    };
    HttpResult r = http_get(f_.sources[source].url, on_head, on_chunk, options);
    if (refused) return PieceProblem{*refused, true};
    if (piece.data.size() == piece.end - piece.begin && r.outcome == HttpOutcome::Done)
      return std::nullopt;
    return PieceProblem{r.message.empty() ? std::string("Der Bereich bricht ab") : r.message};
  }

  // The calling thread: pieces on in order, and the connection count steered by throughput.
  void hand_on() {
    std::unique_lock lock(mutex_);
    Clock::time_point mark = Clock::now();
    std::uint64_t mark_bytes = received_;
    double best = f_.single_rate;
    bool settling = true;  // the first interval after a change still ramps up
    bool growing = target_ < f_.max_connections;
    while (written_ < end_ && !stop_) {
      // Long enough for a new connection to get going on a far link: a few answer times.
      const auto interval = std::max<Clock::duration>(
          std::chrono::seconds(1), std::chrono::microseconds(4 * answer_us_.load()));
      changed_.wait_for(lock, interval, [&] {
        return stop_ || (!done_.empty() && done_.begin()->first == written_);
      });
      while (!stop_ && !done_.empty() && done_.begin()->first == written_) {
        Piece piece = std::move(done_.begin()->second);
        done_.erase(done_.begin());
        lock.unlock();
        const bool go_on = sink_(piece.data);
        lock.lock();
        if (!go_on) {
          halt(lock);
          break;
        }
        written_ = piece.end;
        out_.bytes_from[piece.source] += piece.data.size();
        piece.data.clear();
        spare_.push_back(std::move(piece.data));
        changed_.notify_all();
      }
      const Clock::time_point now = Clock::now();
      if (!growing || now - mark < interval) continue;
      const double rate = static_cast<double>(received_ - mark_bytes) /
                          std::chrono::duration<double>(now - mark).count();
      mark = now;
      mark_bytes = received_;
      if (settling) {
        settling = false;
      } else if (rate > best * kWorthwhileGain) {
        best = rate;
        target_ = std::min(f_.max_connections, target_ * 2);
        growing = target_ < f_.max_connections;
        settling = true;
        changed_.notify_all();
      } else {
        // The last step brought nothing: back to what did as well.
        target_ = std::max(1u, target_ / 2);
        growing = false;
      }
    }
  }

  void halt(std::unique_lock<std::mutex>&) {
    stop_ = true;
    stop_flag_ = true;
    changed_.notify_all();
  }

  const PieceFetch& f_;
  const std::function<bool(std::string_view)>& sink_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::uint64_t end_;  // the first byte not wanted
  bool stop_ = false;
  std::atomic<bool> stop_flag_{false};  // read by transfers without the lock
  std::uint64_t next_;                  // the first byte not yet given to a piece
  std::uint64_t written_;               // handed on up to here
  std::vector<Piece> retry_;
  std::vector<std::string> spare_;  // buffers of pieces handed on
  std::map<std::uint64_t, Piece> done_;
  std::vector<std::string> validators_;
  std::vector<unsigned> in_flight_;
  unsigned target_ = 1;
  unsigned active_ = 0;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<long> answer_us_{0};  // the quickest piece request's time to its answer
  PieceOutcome out_;
};

}  // namespace

PieceOutcome fetch_pieces(const PieceFetch& fetch,
                          const std::function<bool(std::string_view)>& sink) {
  return Scheduler(fetch, sink).run();
}

}  // namespace murvek
