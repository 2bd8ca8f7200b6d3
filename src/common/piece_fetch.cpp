#include "common/piece_fetch.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/fd_io.hpp"
#include "common/player_text.hpp"
#include "common/resume_policy.hpp"

namespace murvek {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

constexpr std::uint64_t kMinPiece = 4 << 20;
constexpr std::uint64_t kMaxPiece = 16 << 20;
// Written in place a piece costs no memory, so it may last long enough that the idle round trip
// before the next request is a small share of it.
constexpr std::uint64_t kMaxPieceInPlace = 64 << 20;
constexpr double kRoundTripsPerPiece = 16;
// In place, pieces may run this far ahead of the bytes handed on: the page cache holds them
// until they are read back.
constexpr std::uint64_t kAheadInPlace = 256 << 20;
constexpr std::size_t kReadBack = 1 << 20;
// A source that sends nothing for this long while another could serve is given up.
constexpr long kStallWindowS = 5;
// A step up in connections must bring this much more throughput to be kept.
constexpr double kWorthwhileGain = 1.2;
// Far from the server a step is judged this many intervals at most: new connections take many
// round trips to speed up, more so on a lossy line.
constexpr int kFarJudgements = 4;
// Steps are judged over a few round trips: quick near the server, long enough far from it.
constexpr microseconds kMinInterval = std::chrono::milliseconds(200);
constexpr microseconds kMaxInterval = std::chrono::seconds(1);
constexpr int kRoundTripsPerInterval = 4;
// From this round trip on a single stream is bound by its window rather than the link: the
// second connection starts at once. Nearer, the caller's stream is first measured alone.
constexpr microseconds kFarRoundTrip = std::chrono::milliseconds(10);
// A piece beside the caller's stream starts ahead of it by what it reads in this many round
// trips (the new connection's handshakes) and two intervals (the step's judgement).
constexpr int kLeadRoundTrips = 4;
constexpr std::uint64_t kNoStop = ~std::uint64_t{0};
// At the end a piece's second half is taken over only when at least this much is left of it.
constexpr std::uint64_t kMinSteal = 2 << 20;

struct Piece {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t got = 0;  // bytes from `begin` on that arrived
  std::string data;       // those bytes, unless they went into the file
  std::size_t source = 0;
  std::size_t failures = 0;  // on the last source left
};

// A worker's piece under way, where another worker may take over its second half at the end.
struct Flight {
  bool busy = false;
  std::uint64_t end = 0;                              // under the lock
  std::atomic<std::uint64_t> at{0};                   // the next byte it waits for
  std::atomic<std::uint64_t> cut{~std::uint64_t{0}};  // where another took over
};

struct PieceProblem {
  std::string why;
  bool refused = false;  // an answer that is not this piece, as against one that broke off
  bool fatal = false;    // our own file failed: no source can help
};

}  // namespace

class PieceScheduler {
 public:
  PieceScheduler(const PieceFetch& fetch, bool led)
      : f_(fetch),
        end_(fetch.end == 0 ? fetch.file_size : std::min(fetch.end, fetch.file_size)),
        next_(fetch.begin),
        written_(fetch.begin),
        validators_(fetch.sources.size()),
        in_flight_(fetch.sources.size(), 0),
        led_(led),
        round_trip_us_(fetch.round_trip.count()) {
    out_.bytes_from.assign(f_.sources.size(), 0);
    out_.dropped.assign(f_.sources.size(), false);
    for (std::size_t i = 0; i < f_.sources.size(); ++i) validators_[i] = f_.sources[i].validator;
    const bool near = fetch.round_trip.count() > 0 && !far();
    target_ = std::min(led && near ? 1u : 2u, std::max(1u, f_.max_connections));
    growing_ = target_ < f_.max_connections;
    if (f_.sources.empty()) return;
    const unsigned n = std::max(1u, f_.max_connections);
    connected_.assign(n, false);
    flights_ = std::make_unique<Flight[]>(n);
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this, i] { work(i); });
    threads_.emplace_back([this] { steer(); });
  }

  ~PieceScheduler() { stop_and_join(); }

  std::uint64_t lead(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    const std::uint64_t keep = std::min(bytes, lead_stop_ - lead_at_);
    lead_at_ += keep;
    received_ += keep;
    // Measured from the middle of its first stretch, past its start, for an interval or until
    // a quarter of the rest has come: what one connection brings. Then two are tried.
    const Clock::time_point now = Clock::now();
    if (halfway_ == Clock::time_point{} && lead_at_ >= f_.begin / 2) {
      halfway_ = now;
      halfway_at_ = lead_at_;
    }
    const bool long_enough =
        now - halfway_ >= interval() || lead_at_ >= f_.begin + (end_ - f_.begin) / 4;
    if (target_ == 1 && growing_ && lead_at_ >= f_.begin && long_enough) {
      const double s = std::chrono::duration<double>(now - halfway_).count();
      step_up(s > 0 ? static_cast<double>(lead_at_ - halfway_at_) / s : 0);
    }
    return keep;
  }

  PieceOutcome finish(std::uint64_t from, const std::function<bool(std::string_view)>& sink) {
    if (f_.sources.empty()) {
      out_.failure = reason_text(ReasonKind::no_source);
      return out_;
    }
    {
      std::lock_guard lock(mutex_);
      if (led_) {
        if (lead_stop_ == kNoStop) {
          next_ = from;  // no piece yet: they start where the stream stopped
        } else if (from < lead_stop_) {
          Piece gap;
          gap.begin = from;
          gap.end = lead_stop_;
          retry_.push_back(std::move(gap));
        }
        written_ = from;
        led_ = false;
      }
      changed_.notify_all();
    }
    hand_on(sink);
    stop_and_join();
    out_.validators = validators_;
    return out_;
  }

 private:
  void stop_and_join() {
    {
      std::unique_lock lock(mutex_);
      halt(lock);
    }
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  bool in_place() const { return f_.file >= 0; }

  // Piece workers allowed now: the caller's own stream takes one connection while it runs.
  unsigned workers_allowed() const { return led_ ? target_ - 1 : target_; }

  std::uint64_t piece_size() const {
    const unsigned n = std::max(1u, target_);
    // As big as the window allows with every connection busy: fewer requests, each costing a
    // round trip of idle line.
    if (!in_place()) return std::clamp<std::uint64_t>(f_.window / n, kMinPiece, kMaxPiece);
    std::uint64_t size = kMaxPiece;
    const double by_link =
        connection_rate_ * static_cast<double>(round_trip_us_.load()) * 1e-6 * kRoundTripsPerPiece;
    if (by_link > static_cast<double>(size))
      size = std::min(kMaxPieceInPlace, static_cast<std::uint64_t>(by_link));
    // Near the end smaller, so that no connection waits while one piece is left.
    return std::max(kMinPiece, std::min(size, (end_ - next_) / n));
  }

  std::size_t live_sources() const {
    return static_cast<std::size_t>(std::count(out_.dropped.begin(), out_.dropped.end(), false));
  }

  // Where the first piece beside the caller's stream starts, never inside what it was asked to
  // read: as far ahead as it gets while the new connection gets going and the step is judged,
  // so that a step taken back leaves it running, with no new connection in its place.
  std::uint64_t lead_ahead() const {
    const double rate = connection_rate_ > 0 ? connection_rate_ : base_;
    const double ahead =
        rate * (2 * std::chrono::duration<double>(interval()).count() +
                static_cast<double>(round_trip_us_.load()) * 1e-6 * kLeadRoundTrips);
    // Half what is left at most, so that a short file still comes in pieces.
    const std::uint64_t room = (end_ - std::min(end_, lead_at_)) / 2;
    return std::max(
        f_.begin,
        lead_at_ + std::max(kMinPiece, std::min(room, static_cast<std::uint64_t>(ahead))));
  }

  // Beyond the connections wanted; while the caller's stream runs, its place is kept for when
  // that ends.
  bool unwanted(unsigned worker) const { return !led_ && worker >= target_; }

  // At the end, with nothing left to ask, an idle worker takes over the second half of the
  // piece with the most still to come, when that is worth a request: a slow connection no
  // longer holds up the whole file.
  std::optional<unsigned> slowest() const {
    const double worth = 4 * connection_rate_ * static_cast<double>(round_trip_us_.load()) * 1e-6;
    const std::uint64_t least =
        std::max<std::uint64_t>(kMinSteal, static_cast<std::uint64_t>(worth));
    std::optional<unsigned> best;
    std::uint64_t most = 0;
    for (unsigned w = 0; w < connected_.size(); ++w) {
      const Flight& f = flights_[w];
      const std::uint64_t at = f.at;
      if (f.busy && f.end > at && f.end - at >= least && f.end - at > most) {
        most = f.end - at;
        best = w;
      }
    }
    return best;
  }

  bool may_claim(unsigned worker) const {
    if (worker >= workers_allowed()) return false;
    if (!retry_.empty()) return true;
    // Only over a connection already open: the count stays as it is while others close.
    if (next_ >= end_ && !led_)
      return f_.share_slow_end && connected_[worker] && slowest().has_value();
    if (led_ && lead_stop_ == kNoStop && lead_ahead() >= end_) return false;
    if (next_ >= end_) return false;
    const std::uint64_t end = std::min(end_, next_ + piece_size());
    return end - written_ <= (in_place() ? std::max(f_.window, kAheadInPlace) : f_.window);
  }

  // The live source with the fewest pieces under way, the caller's stream on the primary among
  // them; the primary first among equals.
  std::size_t pick_source() const {
    std::size_t best = f_.sources.size();
    auto load = [&](std::size_t i) { return in_flight_[i] + (i == 0 && led_ ? 1u : 0u); };
    for (std::size_t i = 0; i < f_.sources.size(); ++i)
      if (!out_.dropped[i] && (best == f_.sources.size() || load(i) < load(best))) best = i;
    return best;
  }

  void work(unsigned worker) {
    // One connection per worker, kept from piece to piece: no new handshake and slow start
    // for each.
    std::optional<HttpSession> session;
    std::unique_lock lock(mutex_);
    for (;;) {
      // A piece under way may still fail and come back, so idle workers wait for the end.
      changed_.wait(lock,
                    [&] { return stop_ || may_claim(worker) || (session && unwanted(worker)); });
      if (stop_) return;
      if (session && unwanted(worker)) {
        // A step taken back: its connection is not kept open idle.
        connected_[worker] = false;
        lock.unlock();
        session.reset();
        lock.lock();
        continue;
      }
      if (!session) session.emplace();
      Piece piece;
      if (!retry_.empty()) {
        auto first =
            std::min_element(retry_.begin(), retry_.end(),
                             [](const Piece& a, const Piece& b) { return a.begin < b.begin; });
        piece = std::move(*first);
        retry_.erase(first);
      } else if (next_ >= end_) {
        Flight& victim = flights_[*slowest()];
        const std::uint64_t at = victim.at;
        piece.begin = at + (victim.end - at) / 2;
        piece.end = victim.end;
        victim.end = victim.cut = piece.begin;
      } else {
        if (led_ && lead_stop_ == kNoStop) {
          // The caller's stream stops where the first piece starts.
          next_ = written_ = lead_stop_ = std::max(next_, lead_ahead());
        }
        piece.begin = next_;
        piece.end = std::min(end_, next_ + piece_size());
        next_ = piece.end;
        // Buffers go round: freed and taken anew, pieces this big would stay with the heap.
        if (!in_place() && !spare_.empty()) {
          piece.data = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      const std::size_t source = pick_source();
      if (source == f_.sources.size()) return halt(lock);
      if (piece.source != source) {  // another server's bytes start afresh
        piece.data.clear();
        piece.got = 0;
      }
      piece.source = source;
      ++in_flight_[source];
      ++active_;
      out_.peak_connections = std::max(out_.peak_connections, active_ + (led_ ? 1 : 0));
      const bool alone = live_sources() == 1;
      if (!connected_[worker]) ++connecting_;
      Flight& flight = flights_[worker];
      flight.busy = true;
      flight.end = piece.end;
      flight.at = piece.begin + piece.got;
      flight.cut = kNoStop;
      lock.unlock();

      std::optional<PieceProblem> problem = fetch_piece(piece, alone, *session, worker);

      lock.lock();
      flight.busy = false;
      bool taken_over = false;
      if (const std::uint64_t cut = flight.cut; cut < piece.end) {
        // Its second half was taken over: this piece ends there.
        taken_over = true;
        piece.end = cut;
        if (piece.got > cut - piece.begin) {
          piece.got = cut - piece.begin;
          if (!in_place()) piece.data.resize(piece.got);
        }
        if (piece.got == cut - piece.begin && !(problem && problem->fatal)) problem.reset();
      }
      if (!connected_[worker]) note_landed();  // no answer at all
      --active_;
      --in_flight_[source];
      if (!problem) {
        const std::uint64_t begin = piece.begin;
        done_.emplace(begin, std::move(piece));
      } else if (!stop_) {
        settle(std::move(piece), *problem, lock);
      }
      // Its transfer was broken off: it takes over no other piece, as a new connection for
      // what little is left would only add to the count while the old one closes.
      if (taken_over) connected_[worker] = false;
      changed_.notify_all();
    }
  }

  // A failed piece goes to another source; the last one left gets the resumes a whole download
  // would, for each piece.
  void settle(Piece piece, const PieceProblem& problem, std::unique_lock<std::mutex>& lock) {
    const std::size_t source = piece.source;
    if (problem.fatal) return halt(lock);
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

  static void keep_least(std::atomic<long>& slot, long us) {
    if (us <= 0) return;
    for (long seen = slot.load();
         (seen == 0 || us < seen) && !slot.compare_exchange_weak(seen, us);) {
    }
  }

  // One request for what `piece` still lacks; the failure says why, for the log.
  std::optional<PieceProblem> fetch_piece(Piece& piece, bool alone, HttpSession& session,
                                          unsigned worker) {
    const std::size_t source = piece.source;
    const std::uint64_t at = piece.begin + piece.got;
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
    if (!in_place() && piece.data.capacity() < piece.end - piece.begin)
      piece.data.reserve(piece.end - piece.begin);

    std::optional<std::string> refused;
    int file_error = 0;
    const Clock::time_point asked = Clock::now();
    auto on_head = [&](const HttpHead& head) {
      // The quickest answer on a standing connection is about a round trip; a new one's TCP
      // handshake is exactly one.
      keep_least(round_trip_us_, head.round_trip.count());
      keep_least(round_trip_us_,
                 std::chrono::duration_cast<microseconds>(Clock::now() - asked).count());
      const std::string got = validator.empty() ? resume_validator(head) : validator;
      refused = range_answer_problem(head, at, piece.end, f_.file_size, got);
      if (!refused && got.empty()) refused = reason_text(ReasonKind::no_validator);
      std::lock_guard lock(mutex_);
      if (!connected_[worker]) {
        connected_[worker] = true;
        note_landed();
      }
      if (!refused && validator.empty()) {
        if (validators_[source].empty()) validators_[source] = got;
        if (validators_[source] != got) refused = reason_text(ReasonKind::file_changed, got);
      }
      return !refused;
    };
    Flight& flight = flights_[worker];
    auto on_chunk = [&](std::string_view bytes) {
      if (stop_flag_) return false;
      // Up to where another worker took over, then this transfer ends.
      const std::uint64_t pos = piece.begin + piece.got;
      const std::uint64_t cut = flight.cut;
      const bool taken_over = cut != kNoStop && pos + bytes.size() >= cut;
      if (taken_over) bytes = bytes.substr(0, cut > pos ? cut - pos : 0);
      if (bytes.size() > piece.end - piece.begin - piece.got) {
        refused = reason_text(ReasonKind::range_too_long);
        return false;
      }
      if (in_place()) {
        file_error = write_all_at(f_.file, bytes.data(), bytes.size(), piece.begin + piece.got);
        if (file_error) return false;
      } else {
        piece.data.append(bytes);
      }
      piece.got += bytes.size();
      received_ += bytes.size();
      flight.at = pos + bytes.size();
      return !taken_over;
    };
    HttpResult r = http_get(f_.sources[source].url, on_head, on_chunk, options);
    if (file_error) {
      std::lock_guard lock(mutex_);
      if (!out_.file_error) out_.file_error = file_error;
      return PieceProblem{{}, false, true};
    }
    if (refused) return PieceProblem{*refused, true};
    if (piece.got == piece.end - piece.begin && r.outcome == HttpOutcome::Done) return std::nullopt;
    if (!r.message.empty()) return PieceProblem{r.message};
    return PieceProblem{reason_text(ReasonKind::range_broke,
                                    {std::to_string(piece.begin), std::to_string(piece.end - 1),
                                     reason_form(ReasonKind::range_short)})};
  }

  // The calling thread: pieces on in order.
  void hand_on(const std::function<bool(std::string_view)>& sink) {
    std::string back;  // in place: a block read back for the sink
    std::unique_lock lock(mutex_);
    while (written_ < end_ && !stop_) {
      changed_.wait(lock,
                    [&] { return stop_ || (!done_.empty() && done_.begin()->first == written_); });
      while (!stop_ && !done_.empty() && done_.begin()->first == written_) {
        Piece piece = std::move(done_.begin()->second);
        done_.erase(done_.begin());
        lock.unlock();
        int read_error = 0;
        const bool go_on = in_place() ? read_back(piece, back, sink, read_error) : sink(piece.data);
        lock.lock();
        if (read_error && !out_.file_error) out_.file_error = read_error;
        if (!go_on) {
          halt(lock);
          break;
        }
        written_ = piece.end;
        out_.bytes_from[piece.source] += piece.end - piece.begin;
        if (!in_place()) {
          piece.data.clear();
          spare_.push_back(std::move(piece.data));
        }
        changed_.notify_all();
      }
    }
  }

  bool read_back(const Piece& piece, std::string& back,
                 const std::function<bool(std::string_view)>& sink, int& error) const {
    back.resize(kReadBack);
    for (std::uint64_t at = piece.begin; at < piece.end;) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(kReadBack, piece.end - at));
      if (!read_exact_at(f_.file, back.data(), n, at)) {
        error = errno ? errno : EIO;
        return false;
      }
      if (!sink(std::string_view(back.data(), n))) return false;
      at += n;
    }
    return true;
  }

  // Slow start lasts a few round trips: near the server it is over long before an interval is.
  bool far() const { return microseconds(round_trip_us_.load()) >= kFarRoundTrip; }

  microseconds interval() const {
    return std::clamp(microseconds(kRoundTripsPerInterval * round_trip_us_.load()), kMinInterval,
                      kMaxInterval);
  }

  // The connections asked for all answered: from now on the level's throughput is measured.
  void note_landed() {
    if (--connecting_ == 0 && !level_on_) start_level();
  }

  void start_level() {
    level_on_ = true;
    level_mark_ = Clock::now();
    level_bytes_ = received_;
    judged_ = 0;
  }

  // Its own thread: the connection count steered by throughput. Each level of connections is
  // measured from when its connections answered; it doubles when that brings 20 % more than the
  // level before; far from the server, where new connections take many round trips to speed
  // up, a step is judged again a few times. A step that brought too little is taken back.
  void steer() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      const Clock::time_point due =
          level_on_ ? level_mark_ + interval() * (judged_ + 1) : Clock::now() + interval() / 4;
      changed_.wait_until(lock, due, [&] { return stop_; });
      if (stop_) return;
      const Clock::time_point now = Clock::now();
      // A handshake that lost a packet waits a second or more for it: the others are not kept
      // waiting that long.
      if (!level_on_ && now - stepped_at_ >= 2 * interval()) start_level();
      if (!level_on_ || now < level_mark_ + interval() * (judged_ + 1)) continue;
      ++judged_;
      const double rate = static_cast<double>(received_ - level_bytes_) /
                          std::chrono::duration<double>(now - level_mark_).count();
      connection_rate_ = rate / std::max(1u, target_);
      if (!growing_) {
        // Still measured, for the pieces' size; from time to time afresh.
        if (judged_ >= 8) start_level();
        continue;
      }
      // The first level is measured, then the first step is tried.
      if (base_ <= 0 || rate >= base_ * kWorthwhileGain) {
        step_up(rate);
      } else if (judged_ >= (far() ? kFarJudgements : 1)) {
        // The last step brought too little: back to what did as well.
        if (stepped_) target_ = std::max(1u, target_ / 2);
        growing_ = false;
        changed_.notify_all();
      }
    }
  }

  void step_up(double rate) {
    base_ = rate;
    stepped_ = true;
    target_ = std::min(f_.max_connections, target_ * 2);
    growing_ = target_ < f_.max_connections;
    level_on_ = false;
    stepped_at_ = Clock::now();
    changed_.notify_all();
  }

  void halt(std::unique_lock<std::mutex>&) {
    stop_ = true;
    stop_flag_ = true;
    changed_.notify_all();
  }

  const PieceFetch f_;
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
  std::vector<bool> connected_;        // per worker: its connection has answered
  std::unique_ptr<Flight[]> flights_;  // per worker
  unsigned connecting_ = 0;            // workers asking on a connection that has not
  bool led_;                           // the caller's own stream still runs
  std::uint64_t lead_at_ = 0;          // how far it got, from the file's start
  std::uint64_t lead_stop_ = kNoStop;  // where it ends: the first piece's start
  unsigned target_ = 1;                // connections wanted, the caller's stream among them
  unsigned active_ = 0;
  double connection_rate_ = 0;  // bytes per second per connection, last interval
  // The steering: what the last kept level brought, the interval before, whether a step was
  // taken, whether anything was measured, how often a rising step was judged again.
  Clock::time_point halfway_;  // when the caller's stream was halfway through its first stretch
  std::uint64_t halfway_at_ = 0;
  double base_ = f_.single_rate;
  bool stepped_ = false;
  bool growing_ = false;
  bool level_on_ = false;  // the level's connections answered: measured since `level_mark_`
  Clock::time_point level_mark_;
  Clock::time_point stepped_at_ = Clock::now();
  std::uint64_t level_bytes_ = 0;
  int judged_ = 0;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<long> round_trip_us_;  // the least seen, from handshakes and answers
  std::vector<std::thread> threads_;
  PieceOutcome out_;
};

PieceOutcome fetch_pieces(const PieceFetch& fetch,
                          const std::function<bool(std::string_view)>& sink) {
  return PieceScheduler(fetch, false).finish(fetch.begin, sink);
}

LedPieceFetch::LedPieceFetch(const PieceFetch& fetch)
    : scheduler_(std::make_unique<PieceScheduler>(fetch, true)) {}

LedPieceFetch::~LedPieceFetch() = default;

std::uint64_t LedPieceFetch::lead(std::uint64_t bytes) { return scheduler_->lead(bytes); }

PieceOutcome LedPieceFetch::finish(std::uint64_t from,
                                   const std::function<bool(std::string_view)>& sink) {
  return scheduler_->finish(from, sink);
}

}  // namespace murvek
