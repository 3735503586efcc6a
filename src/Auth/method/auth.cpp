#include "src/Auth/method/auth.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <sys/random.h>

#include "lib/game/dbo/dbo.h"
#include "lib/game/logic/slot_registry.h"
#include "lib/qel-server-core/core/flog/flog.h"

namespace auth::method {

namespace {

constexpr char base32Digits[] = "0123456789abcdefghijklmnopqrstuv";
constexpr int tokenDigits = 26;  // ceil(128 / 5)

void fillRandom(unsigned char* buf, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = getrandom(buf + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("getrandom for the login token: " +
                                     std::generic_category().message(errno));
        }
        got += static_cast<size_t>(n);
    }
}

// The kernel's random bytes, fetched a block at a time per thread: one system call serves 32
// tokens instead of one. Each byte is handed out once and wiped as it goes.
class RandomPool {
public:
    void Take(unsigned char* out, size_t size) {
        for (size_t done = 0; done < size;) {
            if (next_ == sizeof(block_)) {
                fillRandom(block_, sizeof(block_));
                next_ = 0;
            }
            const size_t n = std::min(size - done, sizeof(block_) - next_);
            std::memcpy(out + done, block_ + next_, n);
            std::memset(block_ + next_, 0, n);
            next_ += n;
            done += n;
        }
    }

private:
    unsigned char block_[512]{};
    size_t next_ = sizeof(block_);
};

}  // namespace

std::string NewLoginToken() {
    thread_local RandomPool pool;
    unsigned char bytes[16];
    pool.Take(bytes, sizeof(bytes));
    uint64_t hi = 0;
    uint64_t lo = 0;
    for (int i = 0; i < 8; ++i) {
        hi = (hi << 8) | bytes[i];
        lo = (lo << 8) | bytes[8 + i];
    }
    // Fixed width, leading zeros kept, so every token has the same length.
    std::string token(tokenDigits, '0');
    for (int i = tokenDigits - 1; i >= 0; --i) {
        token[i] = base32Digits[lo & 31];
        lo = (lo >> 5) | (hi << 59);
        hi >>= 5;
    }
    return token;
}

AuthResult Auth(game::logic::Registry& players,
                const utils::Header& /*header*/,
                const auth2::AuthReq& req) {
    // The token is random rather than the login time: user ids are sequential, so a time-based
    // token would let anyone who knows roughly when a player logged in act as that player.
    std::string token = NewLoginToken();
    namespace logic = game::logic;
    // With a shared store every server draws from the store's counter, so two servers never hand
    // out one uid and uids go on after a restart.
    const int64_t number = players.NextUid();
    if (number == 0) {
        return AuthResult{};  // the store failed: logged by the store
    }
    const std::string uid = std::to_string(number);

    AuthResult result;
    auth2::AuthReq* user = result.Ret.mutable_user();
    user->set_uid(uid);
    user->set_gametype(req.gametype());

    std::shared_ptr<logic::Slot> rec = players.NewSlotWithinLimit(req.gametype(), uid);
    if (!rec) {
        // The registry holds its limit of players: the empty reply, and no record.
        core::flog::Log.Warn("player limit reached", uid, utils::LogSafe(req.gametype()));
        return AuthResult{};
    }
    logic::SlotLock held = logic::LockSlot(std::move(rec));
    game::dbo::Set(held.Rec->Token, token);
    if (const std::string failed = players.SaveNewRecord(held); !failed.empty()) {
        // Only with a store: the record never reached it (the store failed, or it holds the
        // player limit), so the login gets the empty reply and leaves no record behind.
        if (failed == logic::SaveRefusedFull) {
            core::flog::Log.Warn("player limit reached", uid, utils::LogSafe(req.gametype()));
        }
        players.ResetSlot(req.gametype(), uid);
        return AuthResult{};
    }
    result.Ret.set_token(std::move(token));
    return result;
}

}  // namespace auth::method
