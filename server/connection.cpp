// One connection of the chat server's listener, from the accept to the close (see connection.h).
//
// A connection lives on the I/O thread the accepting thread gave it to, so its state needs no
// lock: the accepting thread starts it before any of its handlers can run, and the worker
// answering its request touches only the reply and its outcome, handed over through one atomic
// mark (see answer_on_worker). A socket waiting for input holds no buffer: readiness is awaited
// without one, and what arrives is read into its thread's scratch buffer. Only the bytes of a
// head not yet whole are kept, and the body once its length is known (request_reader.h).
//
// A TLS connection runs the same state machine through its stream (connection_stream.h), and
// once its request is whole the socket beneath is watched and drained as a plain one is, so the
// ending is judged exactly as in plain HTTP.
//
// The file stays whole past 600 lines: it is one state machine, and the handoff of a reply
// between the home thread and a worker, the memory it holds and the way it ends are each
// correct only together with the phases around them; its parts that stand alone (the request
// reader, the stream, replies, the log line, TCP state) live in files of their own.
#include "server/connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "server/action_auth.h"
#include "server/connection_log.h"
#include "server/connection_stream.h"
#include "server/http_reply.h"
#include "server/program_file_stream.h"
#include "server/request_reader.h"
#include "server/tcp_state.h"

namespace listener_io {

namespace {

// Input discarded after a request (the client's CR LF CR LF, the rest of a refused body)
// before the connection is cut.
constexpr std::size_t DRAIN_MAX = 1024 * 1024;

// Frees a string's buffer. (Assigning an empty string keeps it: libstdc++ copies a short
// string into the buffer the target already has.)
void release(std::string& text) { std::string().swap(text); }
constexpr auto STOP_LINGER = std::chrono::seconds(1);
// The slowest a client may read a reply, after the first REPLY_READ_GRACE, in bytes a second.
constexpr std::size_t REPLY_READ_RATE = 16 * 1024;
constexpr auto REPLY_READ_GRACE = std::chrono::milliseconds(2'000);
// A connection holding a large part of the memory budget moves its bytes at MOVE_RATE_MIN at
// least after its first MOVE_GRACE; when the budget is full, those furthest behind are cut first.
constexpr auto MOVE_GRACE = std::chrono::milliseconds(2'000);
constexpr double MOVE_RATE_MIN = 16 * 1024;
constexpr auto SLOW_CUT_INTERVAL = std::chrono::milliseconds(100);
// What a program file's reply holds at a time (one piece of its text), for the room asked of
// the slowest when a download finds the budget full before its first piece is read.
constexpr std::size_t PROGRAM_REPLY_GUESS = 2 * PROGRAM_FILE_PIECE_BYTES;
// How soon a piece of a program file that found no room in the memory budget asks again.
constexpr auto PIECE_ROOM_RETRY = std::chrono::milliseconds(50);

}  // namespace

// Asks each I/O thread to cut its slowest holders of large charges, at most every
// SLOW_CUT_INTERVAL, until about needed bytes come free in all.
void cut_slowest_holders(listener_core& core, std::size_t needed);

class connection final : public std::enable_shared_from_this<connection>, private body_admission {
public:
    connection(listener_core& core, io_thread& home, socket_type socket, std::string address,
               steady::time_point accepted, bool over_address, std::shared_ptr<asio::ssl::context> tls)
        : core_(core),
          home_(home),
          stream_(std::move(socket), std::move(tls), &core.tls_states),
          timer_(home.context),
          address_(std::move(address)),
          accepted_(accepted),
          over_address_(over_address) {}

    ~connection() { core_.budget.give_back(body_charge_ + reply_charge_); }

    // Once: on the home thread, or on the accepting thread before any of the connection's
    // handlers can run, since the wait for input it ends with is the first thing that can
    // complete (a 429 is written at once and so goes through the home thread).
    void start() {
        {
            std::lock_guard<std::mutex> lock(home_.connections_mutex);
            home_.connections.insert(this);
        }
        if (core_.stopping) {
            end("stopped");
            return;
        }
        error_code ignored;
        stream_.socket().set_option(tcp::no_delay(true), ignored);
        stream_.socket().non_blocking(true, ignored);
        set_deadline(accepted_ + core_.options.request_timeout);
        if (stream_.tls()) {
            peek_first_byte();  // a 429 in TLS needs the handshake first
            return;
        }
        if (over_address_) {
            refuse(429, "too-many-from-address");
            return;
        }
        await_input();
    }

    // The listener stops: a request not yet whole is dropped, a lingering client gets a
    // moment more, a request being answered goes on.
    void stop() {
        lingering_after_worker();
        if (phase_ == phase::reading) {
            end("stopped");
        } else if (phase_ == phase::lingering || phase_ == phase::answering) {
            set_deadline(std::min(timer_.expiry(), steady::now() + STOP_LINGER));
        }
    }

    // The listener is nearly full: a connection whose head has not come whole since before
    // cutoff is cut, without a reply. Gives whether it was.
    bool shed_if_head_pending_since(steady::time_point cutoff) {
        if (phase_ != phase::reading || accepted_ >= cutoff || (reader_ && reader_->head_done())) return false;
        refusal_ = "cut-when-full";
        count_refused_connection(&core_.state->metrics, refusal_);
        end("cut");
        return true;
    }

    // How far a connection holding a large charge is behind moving its bytes (request bytes
    // read, reply bytes the client's side acknowledged) at MOVE_RATE_MIN after its first
    // MOVE_GRACE, in bytes; 0 or less for one on time, and for one that holds none or is being
    // answered (a worker has it).
    double bytes_behind(steady::time_point now) {
        // A worker may give the body's charge back while answering: the phase is looked at first.
        if (phase_ != phase::reading && phase_ != phase::writing) return 0;
        if (body_charge_ + reply_charge_ <= memory_budget::SMALL_CHARGE) return 0;
        const double late = std::chrono::duration<double>(now - holding_since_ - MOVE_GRACE).count();
        if (late <= 0) return 0;
        const std::size_t moved = body_received_ + bytes_acknowledged(socket().native_handle());
        return MOVE_RATE_MIN * late - static_cast<double>(moved);
    }

    // Gives what the connection held of the budget, which comes free as it ends.
    std::size_t cut_for_memory() {
        const std::size_t freed = body_charge_ + reply_charge_;
        refusal_ = "cut-slowest";
        count_refused_connection(&core_.state->metrics, refusal_);
        end("cut");
        return freed;
    }

private:
    enum class phase { reading, answering, writing, lingering, ended };

    socket_type& socket() { return stream_.socket(); }

    void peek_first_byte() {
        awaiting_input_ = true;
        socket().async_wait(socket_type::wait_read,
                            [self = shared_from_this()](const error_code& ec) { self->on_first_byte(ec); });
    }

    void on_first_byte(const error_code& ec) {
        awaiting_input_ = false;
        if (phase_ != phase::reading) return;
        if (ec) {
            input_finished("reset");
            return;
        }
        switch (stream_.peek_first_byte()) {
            case connection_stream::first_byte::none_yet: peek_first_byte(); return;
            case connection_stream::first_byte::closed: input_finished("closed"); return;
            case connection_stream::first_byte::reset: input_finished("reset"); return;
            case connection_stream::first_byte::other:
                plain_on_tls_ = true;
                refuse(400, "plain-http-on-tls-port");
                return;
            case connection_stream::first_byte::handshake: break;
        }
        stream_.drive([this] { return stream_.handshake(); },
                      [self = shared_from_this()](const error_code& hec) { self->handshaken(hec); });
    }

    void handshaken(const error_code& ec) {
        if (phase_ != phase::reading) return;
        if (ec) {
            refusal_ = "tls-handshake-failed";
            end("closed");
            return;
        }
        if (over_address_) {
            refuse(429, "too-many-from-address");
            return;
        }
        await_input();
    }

    // Reads the request through TLS until the socket has nothing more, the request is whole or
    // the client went. After the request, the socket is watched below TLS (on_readable).
    void read_tls_available() {
        char* scratch = home_.scratch.data();
        while (phase_ == phase::reading && !input_done_) {
            std::size_t n = 0;
            switch (stream_.read(scratch, SCRATCH_SIZE, &n)) {
                case connection_stream::step::done: take_input(scratch, n); break;
                case connection_stream::step::want_read: await_tls(socket_type::wait_read); return;
                case connection_stream::step::want_write: await_tls(socket_type::wait_write); return;
                case connection_stream::step::closed: input_finished("closed"); return;
                case connection_stream::step::failed: input_finished("reset"); return;
            }
        }
        await_input();
    }

    void await_tls(socket_type::wait_type readiness) {
        awaiting_input_ = true;
        socket().async_wait(readiness, [self = shared_from_this()](const error_code& ec) {
            self->awaiting_input_ = false;
            if (self->phase_ == phase::ended) return;
            if (ec && ec != asio::error::operation_aborted) {
                self->input_finished("reset");
                return;
            }
            self->await_input();
        });
    }

    void await_input() {
        if (awaiting_input_ || input_done_ || phase_ == phase::ended) return;
        if (stream_.tls_on() && phase_ == phase::reading) {
            read_tls_available();
            return;
        }
        awaiting_input_ = true;
        socket().async_wait(socket_type::wait_read,
                            [self = shared_from_this()](const error_code& ec) { self->on_readable(ec); });
    }

    void on_readable(const error_code& ec) {
        awaiting_input_ = false;
        if (phase_ == phase::ended) return;
        if (ec) {
            input_finished("reset");
            return;
        }
        read_available();
        await_input();
    }

    // Reads until nothing more has arrived (so that the next wait is for new input), the
    // client closed or reset, or it sent more than DRAIN_MAX after its request.
    void read_available() {
        char* scratch = home_.scratch.data();
        while (!input_done_ && phase_ != phase::ended) {
            error_code rc;
            std::size_t n = socket().read_some(asio::buffer(scratch, SCRATCH_SIZE), rc);
            if (rc == asio::error::would_block || rc == asio::error::try_again) return;
            if (rc == asio::error::eof) {
                input_finished("closed");
            } else if (rc) {
                input_finished("reset");
            } else if (phase_ == phase::reading) {
                take_input(scratch, n);
            } else {
                drained_ += n;
                if (drained_ > DRAIN_MAX) input_finished("flood");
            }
        }
    }

    void input_finished(const char* how) {
        input_done_ = true;
        input_end_ = how;
        bool closed = std::strcmp(how, "closed") == 0;
        if (phase_ == phase::answering) {
            // Before the worker took the reply, it leaves the reply to this thread (answered
            // follows); while it writes, it tells this thread when it is done
            // (written_by_worker or answered). Once it has written it, the client's close is
            // judged as any lingering one's.
            int seen = answer_.load(std::memory_order_acquire);
            while ((seen == answer_open || seen == answer_worker_writes) &&
                   !answer_.compare_exchange_weak(seen, answer_home_waits, std::memory_order_acq_rel)) {
            }
            if (seen == answer_by_worker) lingering_after_worker();
            // A held wait of a client gone is answered now rather than at its time.
            client_gone_.store(true);
            if (const std::uint64_t ticket = held_ticket_.load(); ticket != 0) core_.state->waits.cancel(ticket);
        }
        if (phase_ == phase::reading) {
            end(closed ? "incomplete" : how);
        } else if (phase_ == phase::lingering) {
            end(closed && !closed_after_reply(socket().native_handle()) ? "early-close" : how);
        }
        // answering, writing: the end follows the reply
    }

    // Bytes of the request while it is not yet whole.
    void take_input(const char* data, std::size_t n) {
        body_received_ += n;
        // A connection that sends nothing holds no reader.
        if (!reader_) reader_.emplace(static_cast<body_admission*>(this));
        switch (reader_->take(data, n)) {
            case request_reader::state::reading: return;
            case request_reader::state::refused: refuse(reader_->refused_status(), reader_->refused_word()); return;
            case request_reader::state::whole:
                drained_ += reader_->after_request();
                request_whole();
                return;
        }
    }

    // The body's room counts against the memory budget from its head until a worker has
    // answered it.
    bool admit_body(std::size_t length) override { return charge(length, &body_charge_); }

    // Takes bytes from the memory budget into *into. When they do not fit, the slowest
    // connections are asked to make room for those that come next.
    bool charge(std::size_t bytes, std::size_t* into) {
        if (!core_.budget.try_take(bytes)) {
            if (bytes > memory_budget::SMALL_CHARGE) cut_slowest_holders(core_, bytes);
            return false;
        }
        if (bytes > memory_budget::SMALL_CHARGE && body_charge_ + reply_charge_ <= memory_budget::SMALL_CHARGE) {
            holding_since_ = steady::now();
        }
        *into += bytes;
        return true;
    }

    void give_back(std::size_t* from) {
        core_.budget.give_back(*from);
        *from = 0;
    }

    void request_whole() {
        phase_ = phase::answering;
        work_start_ = steady::now();
        // Bounds the lingering of a reply the worker writes itself, which the home thread only
        // hears of when the client closes (see on_deadline).
        set_deadline(work_start_ + linger_time());
        body_ = reader_->take_body();
        reader_.reset();
        auto self = shared_from_this();
        if (!core_.fast.try_post([self] { self->answer_on_worker(self, false); })) refuse(503, "busy");
    }

    // On a worker of the fast pool, or of the hash pool when the fast one found the request
    // may spend a password hash. A plain connection's reply is written and its sending side
    // shut here when the socket takes it whole, so that the home thread, which does not touch
    // the socket while a request is answered, is not woken for it: it hears of the reply when
    // the client closes. Anything else goes back to the home thread.
    void answer_on_worker(const std::shared_ptr<connection>& self, bool on_hash_pool) {
        try {
            if (!on_hash_pool && !held_ &&
                classify_chat_request(core_.state, body_, address_) == request_cost::password_hash) {
                if (core_.hash.try_post(address_, [self] { self->answer_on_worker(self, true); })) return;
                asio::post(home_.context, [self] { self->refuse(503, "busy"); });
                return;
            }
            // A program file is the one reply of a megabyte or more: while the budget has no
            // room for a large reply, it is refused before the store is read for it.
            if (!held_ && body_.rfind("a=dlfile&", 0) == 0 && !core_.budget.would_fit(memory_budget::SMALL_CHARGE + 1)) {
                cut_slowest_holders(core_, PROGRAM_REPLY_GUESS);
                action_outcome outcome;
                outcome.action = "dlfile";
                outcome.user = "-";
                outcome.status_word = "-";
                asio::post(home_.context, [self, outcome = std::move(outcome)]() mutable {
                    self->answered(std::move(outcome), refusal_reply(503), 0, true);
                });
                return;
            }
            action_outcome outcome = held_ ? resume_chat_wait(core_.state, *held_, held_why_, steady::now())
                                           : handle_chat_request(core_.state, body_, address_, steady::now());
            // The home thread leaves the body and its charge alone from the post on.
            release(body_);
            give_back(&body_charge_);
            if (outcome.hold && hold_reply(self, &outcome)) return;
            std::string reply;
            if (outcome.file_stream) {
                // A program file goes out in pieces read from the store as the client takes them:
                // the head and the first piece now, the others once the last is written.
                file_stream_ = std::move(outcome.file_stream);
                outcome.file_stream.reset();
                reply = program_file_reply_head(*file_stream_);
                std::string piece;
                if (read_program_file_piece(core_.state, *file_stream_, 0, PROGRAM_FILE_PIECE_BYTES, &piece) ==
                    piece_result::ok) {
                    reply += piece;
                    file_sent_ = piece.size() / 2;
                    if (file_sent_ >= file_stream_->content_size) file_stream_.reset();
                } else {
                    // Nothing is out yet: the client is told, as for any store failure.
                    file_stream_.reset();
                    action_support::reply_storage_error(&outcome);
                    reply = reply_text(outcome.http_status, outcome.body);
                }
            } else {
                reply = reply_text(outcome.http_status, outcome.body);
            }
            release(outcome.body);  // the log needs only the outcome's words
            // The reply counts against the memory budget before any of it goes out; one that does
            // not fit is answered 503 by the home thread.
            std::size_t charged = reply.capacity();
            if (!core_.budget.try_take(charged)) {
                if (charged > memory_budget::SMALL_CHARGE) cut_slowest_holders(core_, charged);
                asio::post(home_.context, [self, outcome = std::move(outcome)]() mutable {
                    self->answered(std::move(outcome), refusal_reply(503), 0, true);
                });
                return;
            }
            int expected = answer_open;
            // A client whose close has come already is left to the home thread, which takes it
            // as early, as when it sees that close before its own write.
            if ((!stream_.tls() || stream_.tls_on()) && !file_stream_ && still_open(socket().native_handle()) &&
                answer_.compare_exchange_strong(expected, answer_worker_writes, std::memory_order_acq_rel)) {
                const int fd = socket().native_handle();
                bool notified = true;  // in TLS: the close_notify is out too
                std::size_t sent = 0;
                if (stream_.tls_on()) {
                    stream_.write(reply.data(), reply.size(), &sent);
                    notified = sent == reply.size() && stream_.close_notify() == connection_stream::step::done;
                } else {
                    sent = send_now(fd, reply);
                }
                if (sent == reply.size() && notified) {
                    core_.budget.give_back(charged);
                    ::shutdown(fd, SHUT_WR);
                    outcome_ = std::move(outcome);
                    handled_ = true;
                    http_status_ = outcome_.http_status;
                    reply_done_ = true;
                    reply_written_ = steady::now();
                    expected = answer_worker_writes;
                    if (answer_.compare_exchange_strong(expected, answer_by_worker, std::memory_order_acq_rel)) return;
                    // The client's input ended while the reply went out: the home thread waits.
                    asio::post(home_.context, [self] { self->written_by_worker(); });
                    return;
                }
                // The rest alone is kept: the memory budget counts what the connection holds. (A TLS
                // reply written whole but for its close_notify leaves an empty rest: the home
                // thread's write of it goes on to the close_notify.)
                if (sent > 0) {
                    reply = reply.substr(sent);
                    core_.budget.give_back(charged - reply.capacity());
                    charged = reply.capacity();
                }
                expected = answer_worker_writes;
                answer_.compare_exchange_strong(expected, answer_open, std::memory_order_acq_rel);
            }
            asio::post(home_.context,
                       [self, outcome = std::move(outcome), reply = std::move(reply), charged]() mutable {
                           self->answered(std::move(outcome), std::move(reply), charged, false);
                       });
        } catch (const std::exception&) {
            asio::post(home_.context, [self] { self->refuse(500, "server-error"); });
        }
    }

    // On a worker: keeps the request of a wait that found nothing open, with no thread on it,
    // until the wait resumes on a worker as a request is answered. The connection stays a live
    // one in the listener's counts, its address's count moved to that of its held waits. Gives
    // false, with the outcome answered at once, when the address has no room for another held
    // wait or the listener stops.
    bool hold_reply(const std::shared_ptr<connection>& self, action_outcome* outcome) {
        held_wait wait = std::move(*outcome->hold);
        if (!counted_in_waits_ && !core_.stopping) counted_in_waits_ = core_.hold_wait_for_address(address_);
        if (!counted_in_waits_ || core_.stopping) {
            core_.state->waits.withdraw(wait.ticket);
            *outcome = resume_chat_wait(core_.state, wait, core_.stopping ? wait_end::stopped : wait_end::refused,
                                        steady::now());
            return false;
        }
        held_ = wait;
        held_ticket_.store(wait.ticket);
        core_.state->waits.arm(wait.ticket, [self](wait_end why) {
            self->core_.fast.post([self, why] {
                self->held_ticket_.store(0);
                self->held_why_ = why;
                self->answer_on_worker(self, false);
            });
        });
        // The home thread cancels what it sees held; a wait held after it looked is cancelled here.
        if (client_gone_.load()) core_.state->waits.cancel(wait.ticket);
        return true;
    }

    // On the home thread. reply: what the worker left of it to write, with charged bytes of the
    // memory budget taken for it until it is written. memory_refused: the reply did not fit the
    // budget, and this is the 503 in its place; a message it delivered is released.
    void answered(action_outcome outcome, std::string reply, std::size_t charged, bool memory_refused) {
        reply_charge_ = charged;
        holding_since_ = steady::now();  // a reply is judged from the start of its writing
        if (phase_ != phase::answering) return;
        read_available();  // a close that has arrived is seen before the reply goes out
        outcome_ = std::move(outcome);
        handled_ = true;
        http_status_ = memory_refused ? 503 : outcome_.http_status;
        memory_refused_ = memory_refused;
        if (memory_refused) file_stream_.reset();  // the 503 goes in place of the whole reply
        if (memory_refused) count_refused_connection(&core_.state->metrics, "busy-memory");
        write_reply(std::move(reply));
    }

    // On the home thread, after the worker wrote the whole reply and shut the sending side
    // while the client's input ended: the client's close is judged as any lingering one's.
    void written_by_worker() {
        phase_ = phase::lingering;
        const bool closed = std::strcmp(input_end_, "closed") == 0;
        end(closed && !closed_after_reply(socket().native_handle()) ? "early-close" : input_end_);
    }

    // On the home thread while a request is answered: whether the worker wrote the whole reply,
    // which makes the connection a lingering one.
    bool lingering_after_worker() {
        if (phase_ != phase::answering || answer_.load(std::memory_order_acquire) != answer_by_worker) return false;
        phase_ = phase::lingering;
        return true;
    }

    // An answer of the listener's own; the request is not read further.
    void refuse(int status, const char* word) {
        if (phase_ == phase::ended || phase_ == phase::writing || phase_ == phase::lingering) return;
        count_refused_connection(&core_.state->metrics, word);
        refusal_ = word;
        http_status_ = status;
        work_start_ = steady::now();
        reader_.reset();
        file_stream_.reset();
        write_reply(refusal_reply(status));
    }

    void write_reply(std::string reply) {
        if (input_done_ && std::strcmp(input_end_, "reset") == 0) {
            end("reset");
            return;
        }
        phase_ = phase::writing;
        reply_ = std::move(reply);
        // The client reads the reply at REPLY_READ_RATE at least after its first REPLY_READ_GRACE,
        // and has the request timeout at least, as for a small reply. A program file's pieces
        // still to come count, as its two digits a byte.
        const std::uint64_t to_come = file_stream_ ? 2 * (file_stream_->content_size - file_sent_) : 0;
        const auto to_read =
            REPLY_READ_GRACE + std::chrono::milliseconds((reply_.size() + to_come) * 1000 / REPLY_READ_RATE);
        set_deadline(steady::now() + std::max<std::chrono::milliseconds>(core_.options.request_timeout, to_read));
        start_write();
        await_input();  // a client that goes before the reply is out is noticed
    }

    // Writes reply_ whole; written follows.
    void start_write() {
        if (stream_.tls_on()) {
            std::size_t taken = 0;  // of reply_, by the writes so far
            stream_.drive(
                [this, taken]() mutable {
                    std::size_t n = 0;
                    const connection_stream::step s = stream_.write(reply_.data() + taken, reply_.size() - taken, &n);
                    taken += n;
                    return s;
                },
                [self = shared_from_this()](const error_code& ec) { self->written(ec); });
        } else {
            asio::async_write(socket(), asio::buffer(reply_),
                              [self = shared_from_this()](const error_code& ec, std::size_t) { self->written(ec); });
        }
    }

    // On the home thread, a piece of a program file written: a worker reads the next one once
    // its room in the memory budget is taken. While there is none, the slowest holders are asked
    // to make room and the piece waits for it, within the reply's deadline.
    void read_next_piece() {
        const std::uint64_t offset = file_sent_;
        const std::size_t charge =
            2 * static_cast<std::size_t>(std::min<std::uint64_t>(PROGRAM_FILE_PIECE_BYTES, file_stream_->content_size - offset));
        if (!charge_piece(charge)) {
            if (!piece_timer_) piece_timer_.emplace(home_.context);
            piece_timer_->expires_after(PIECE_ROOM_RETRY);
            piece_timer_->async_wait([self = shared_from_this()](const error_code& ec) {
                if (!ec && self->phase_ == phase::writing) self->read_next_piece();
            });
            return;
        }
        core_.fast.post([self = shared_from_this(), offset] {
            std::string piece;
            piece_result r = piece_result::failed;
            try {
                r = read_program_file_piece(self->core_.state, *self->file_stream_, offset, PROGRAM_FILE_PIECE_BYTES,
                                            &piece);
            } catch (const std::exception&) {
            }
            asio::post(self->home_.context, [self, r, piece = std::move(piece)]() mutable {
                self->piece_read(r, std::move(piece));
            });
        });
    }

    bool charge_piece(std::size_t bytes) {
        if (core_.budget.try_take(bytes)) {
            reply_charge_ = bytes;
            return true;
        }
        cut_slowest_holders(core_, bytes);
        return false;
    }

    // On the home thread: the next piece of a program file. A failure now cuts the connection,
    // since the head promised the whole file and a short body must not pass for it.
    void piece_read(piece_result r, std::string piece) {
        if (phase_ == phase::ended) return;
        if (r != piece_result::ok || piece.empty()) {
            refusal_ = r == piece_result::changed ? "file-changed" : "store-error";
            count_refused_connection(&core_.state->metrics, refusal_);
            end("cut");
            return;
        }
        file_sent_ += piece.size() / 2;
        if (file_sent_ >= file_stream_->content_size) file_stream_.reset();
        reply_ = std::move(piece);
        start_write();
    }

    void written(const error_code& ec) {
        if (phase_ == phase::ended) return;
        if (ec) {
            end("write-failed");
            return;
        }
        release(reply_);
        give_back(&reply_charge_);
        if (file_stream_) {
            read_next_piece();
            return;
        }
        reply_written_ = steady::now();
        reply_done_ = true;
        if (stream_.tls_on()) {
            stream_.drive([this] { return stream_.close_notify(); },
                          [self = shared_from_this()](const error_code& sec) { self->notified(sec); });
            return;
        }
        shut_sending();
    }

    // The server's close_notify is out.
    void notified(const error_code& ec) {
        if (phase_ == phase::ended) return;
        if (ec) {
            end("write-failed");
            return;
        }
        reply_written_ = steady::now();
        shut_sending();
    }

    void shut_sending() {
        if (input_done_) {
            end(std::strcmp(input_end_, "closed") == 0 ? "early-close" : input_end_);
            return;
        }
        error_code ignored;
        socket().shutdown(socket_type::shutdown_send, ignored);
        phase_ = phase::lingering;
        set_deadline(reply_written_ + linger_time());
        await_input();
    }

    // How long a client may take to close after the reply: less once the listener stops.
    std::chrono::milliseconds linger_time() const {
        return core_.stopping ? std::min<std::chrono::milliseconds>(core_.options.linger_timeout, STOP_LINGER)
                              : core_.options.linger_timeout;
    }

    void set_deadline(steady::time_point at) {
        timer_.expires_at(at);
        timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->on_deadline(ec); });
    }

    void on_deadline(const error_code& ec) {
        if (ec == asio::error::operation_aborted || phase_ == phase::ended) return;
        if (timer_.expiry() > steady::now()) return;  // moved after this wait had fired
        switch (phase_) {
            case phase::reading:
                if (stream_.tls() && !stream_.tls_on() && !plain_on_tls_) {
                    refusal_ = "handshake-timeout";  // no TLS to answer in
                    end("timeout");
                } else {
                    error_code ignored;
                    // The read gives way to the reply.
                    if (stream_.tls_on() && awaiting_input_) socket().cancel(ignored);
                    refuse(408, "request-timeout");
                }
                break;
            case phase::writing: end("write-timeout"); break;
            case phase::lingering: end("timeout"); break;
            case phase::answering:
                if (!lingering_after_worker()) {
                    set_deadline(steady::now() + linger_time());  // still being answered
                } else if (reply_written_ + linger_time() > steady::now()) {
                    set_deadline(reply_written_ + linger_time());
                } else {
                    end("timeout");
                }
                break;
            default: break;
        }
    }

    // Closes the socket, logs, and settles a delivered message: confirmed on the client's
    // orderly close after the whole reply, released otherwise. The store is left to a worker.
    void end(const char* how) {
        phase_ = phase::ended;
        steady::time_point now = steady::now();
        error_code ignored;
        timer_.cancel();
        if (piece_timer_) piece_timer_->cancel();
        socket().close(ignored);
        {
            std::lock_guard<std::mutex> lock(home_.connections_mutex);
            home_.connections.erase(this);
        }

        log_entry e;
        e.address = address_;
        e.http_status = http_status_;
        if (handled_) {
            e.action = outcome_.action;
            e.user = outcome_.user;
            e.outcome = memory_refused_ ? "busy-memory" : refusal_ != nullptr ? refusal_ : outcome_.status_word;
        } else if (refusal_ != nullptr) {
            e.outcome = refusal_;
        }
        if (reply_done_) {
            e.work_ms = ms_between(work_start_, reply_written_);
            e.after_ms = ms_between(reply_written_, now);
        }
        e.end = how;
        std::string line = log_line(e);
        std::vector<std::int64_t> ids = outcome_.delivered_batch;
        if (outcome_.delivered_message_id != 0) ids.push_back(outcome_.delivered_message_id);
        if (handled_ && !ids.empty()) {
            bool confirm = reply_done_ && !memory_refused_ && std::strcmp(how, "closed") == 0;
            listener_core* core = &core_;
            std::optional<held_wait> waited = held_;
            core_.fast.post([core, ids = std::move(ids), confirm, line, waited] {
                const char* settled = "released";
                if (confirm) {
                    settled = confirm_deliveries(core->state, ids) ? "confirmed" : "confirm-failed";
                } else {
                    release_deliveries(core->state, ids);
                    // A wait of the same pair (the client's next one) takes them now.
                    if (waited) core->state->waits.wake(waited->recipient, waited->sender);
                }
                core->log(line + " " + settled);
            });
        } else {
            core_.log(line);
        }
        core_.closed(address_, !over_address_ && !counted_in_waits_);
        if (counted_in_waits_) core_.held_wait_closed(address_);
    }

    listener_core& core_;
    io_thread& home_;
    connection_stream stream_;
    timer_type timer_;
    const std::string address_;
    const steady::time_point accepted_;
    const bool over_address_;
    phase phase_ = phase::reading;
    // Who writes the reply of a request being answered; the worker's fields it sets before it
    // marks answer_by_worker (outcome_, handled_, http_status_, reply_done_, reply_written_)
    // are read on the home thread only after it has seen the mark.
    static constexpr int answer_open = 0, answer_worker_writes = 1, answer_by_worker = 2, answer_home_waits = 3;
    std::atomic<int> answer_{answer_open};

    bool plain_on_tls_ = false;     // plain HTTP came to the TLS port: answered in plain text
    bool awaiting_input_ = false;
    bool input_done_ = false;          // nothing more is read: the client closed or reset, or flooded
    const char* input_end_ = "";       // then why: "closed", "reset", "flood"
    std::size_t drained_ = 0;          // bytes discarded after the request

    // The wait this request is held on, and why it resumed: used on the workers only, each
    // resumption handed over through the registry's lock and the pool's queue.
    std::optional<held_wait> held_;
    wait_end held_why_ = wait_end::woken;
    bool counted_in_waits_ = false;  // set on a worker before the reply is handed over
    // The ticket of the wait held now (0: none) and whether the client's input ended, between the
    // worker that holds the wait and the home thread that sees the client go.
    std::atomic<std::uint64_t> held_ticket_{0};
    std::atomic<bool> client_gone_{false};

    std::optional<request_reader> reader_;
    std::string body_;     // read by the worker answering it

    int http_status_ = 0;
    action_outcome outcome_;
    bool handled_ = false;
    const char* refusal_ = nullptr;
    std::string reply_;
    // A program file's reply still to be read from the store in pieces, and how many of its
    // bytes have gone into the reply so far.
    std::optional<program_file_stream> file_stream_;
    std::uint64_t file_sent_ = 0;
    std::optional<timer_type> piece_timer_;  // a piece waiting for room in the memory budget
    bool memory_refused_ = false;  // the reply did not fit the memory budget: 503 instead
    // Taken from the memory budget for the body (set on the home thread before the request goes
    // to a worker, given back by the worker) and for the reply (home thread only); what is
    // left is given back with the connection.
    std::size_t body_charge_ = 0, reply_charge_ = 0;
    steady::time_point holding_since_;  // since it has held a large charge
    std::size_t body_received_ = 0;     // bytes of the request read so far
    bool reply_done_ = false;
    steady::time_point work_start_, reply_written_;
};

void serve_connection(listener_core& core, io_thread& home, socket_type socket, std::string address,
                      steady::time_point accepted, bool over_address, std::shared_ptr<asio::ssl::context> tls) {
    auto c = std::make_shared<connection>(core, home, std::move(socket), std::move(address), accepted, over_address,
                                          std::move(tls));
    if (over_address) {
        asio::post(home.context, [c] { c->start(); });
    } else {
        c->start();  // waking the home thread for it would cost as much as the rest of the start
    }
}

void cut_slowest_holders(listener_core& core, std::size_t needed) {
    const steady::time_point now = steady::now();
    steady::rep last = core.last_slow_cut.load(std::memory_order_relaxed);
    const steady::rep interval = std::chrono::duration_cast<steady::duration>(SLOW_CUT_INTERVAL).count();
    if (now.time_since_epoch().count() - last < interval ||
        !core.last_slow_cut.compare_exchange_strong(last, now.time_since_epoch().count(), std::memory_order_relaxed)) {
        return;
    }
    const std::size_t share = needed / core.io.size() + 1;
    for (auto& t : core.io) {
        io_thread* io = t.get();
        asio::post(io->context, [io, share] {
            const steady::time_point at = steady::now();
            std::vector<std::pair<double, connection*>> slow;  // most behind first
            {
                std::lock_guard<std::mutex> lock(io->connections_mutex);
                for (connection* c : io->connections) {
                    const double behind = c->bytes_behind(at);
                    if (behind > 0) slow.emplace_back(-behind, c);
                }
            }
            std::sort(slow.begin(), slow.end());
            std::size_t freed = 0;
            for (auto& [rate, c] : slow) {
                if (freed >= share) break;
                freed += c->cut_for_memory();
            }
        });
    }
}

void shed_pending_heads(io_thread& io, steady::time_point cutoff) {
    std::vector<connection*> open;
    {
        std::lock_guard<std::mutex> lock(io.connections_mutex);
        open.assign(io.connections.begin(), io.connections.end());
    }
    for (connection* c : open) c->shed_if_head_pending_since(cutoff);
}

void stop_connections(io_thread& io) {
    std::vector<connection*> open;
    {
        std::lock_guard<std::mutex> lock(io.connections_mutex);
        open.assign(io.connections.begin(), io.connections.end());
    }
    for (connection* c : open) c->stop();
}

}  // namespace listener_io
