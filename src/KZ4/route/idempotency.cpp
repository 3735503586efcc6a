/*
 * Wraps an operation so that a keyed request is either answered from the player's kept replies or
 * run and recorded. The key is checked first, then the player's list is found under the record's
 * lock, which is released before the list's own mutex is taken. Searching, running the operation
 * and storing its reply all happen under that second mutex.
 */
#include "src/KZ4/route/idempotency.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "lib/utils/digest.h"
#include "lib/utils/utils.h"
#include "src/KZ4/method/player.h"

namespace kz4::route {

namespace {

namespace logic = game::logic;

void writeText(utils::Response& w, int status, std::string_view text, std::string_view outcome) {
    w.Status = status;
    w.ContentType = "text/plain";
    w.Body = std::string(text);
    w.Outcome = std::string(outcome);
}

// The kept replies of the player the request names, made on first use; null when the player has
// no record or the token does not match (the operation then refuses as it always does). The
// record's lock is held only to find them; they live as long as the record, which rec keeps.
logic::KeptReplies* keptOf(logic::Registry& players,
                           const utils::Request& r,
                           std::shared_ptr<logic::Slot>& rec) {
    const logic::SlotLock held = method::LockKnownPlayer(players, r.Headers);
    if (!held.Rec) {
        return nullptr;
    }
    // Created under the record's lock, so two first requests cannot each make a list and destroy
    // the one the other points to.
    if (!held.Rec->Kept) {
        held.Rec->Kept = std::make_unique<logic::KeptReplies>();
    }
    rec = held.Rec;
    return rec->Kept.get();
}

}  // namespace

Handler WithIdempotency(logic::Registry& players, Handler next) {
    // The registry is captured by reference and must outlive the handler; next is owned by it.
    return [&players, next = std::move(next)](const utils::Request& r, utils::Response& w) {
        const std::string key = utils::HeaderValue(r.Headers, IdempotencyHeader);
        if (key.empty()) {
            next(r, w);
            return;
        }
        if (key.size() > MaxIdempotencyKey) {
            writeText(w, 400, "Idempotency-Key is longer than 64 characters",
                      "bad_idempotency_key");
            return;
        }
        // Declared before the lock guard, so it is destroyed after it: the mutex is unlocked
        // before the record that owns it can go.
        std::shared_ptr<logic::Slot> rec;
        logic::KeptReplies* kept = keptOf(players, r, rec);
        if (kept == nullptr) {
            next(r, w);
            return;
        }
        const std::string digest = utils::Sha256Hex(r.Body);
        const int64_t now = utils::NowUnixMillis();
        // Held while next runs, so a retry arriving during the first run waits and then finds its
        // reply instead of booking twice.
        std::lock_guard lock(kept->mu);
        // A reply aged exactly 600000 ms is still kept; at 600001 ms it goes, and its key counts
        // as new.
        std::erase_if(kept->Latest, [now](const logic::KeptReply& k) {
            return now - k.AtMillis > KeptReplyMillis;
        });
        const auto same = std::find_if(kept->Latest.begin(), kept->Latest.end(),
                                       [&key](const logic::KeptReply& k) { return k.Key == key; });
        if (same != kept->Latest.end()) {
            if (same->Path != r.Path || same->RequestSha256 != digest) {
                writeText(w, 409, "Idempotency-Key reused with a different request",
                          "idempotency_conflict");
                return;
            }
            w.Status = same->Status;
            w.ContentType = same->ContentType;
            w.Body = same->Body;
            w.Outcome = same->Outcome;
            return;
        }
        next(r, w);
        if (w.Outcome != utils::OutcomeOk) {
            return;
        }
        kept->Latest.push_front(logic::KeptReply{
            .Key = key,
            .Path = r.Path,
            .RequestSha256 = digest,
            .Status = w.Status,
            .ContentType = w.ContentType,
            .Body = w.Body,
            .Outcome = w.Outcome,
            .AtMillis = now,
        });
        // New replies enter at the front, so a fifth pushes out the one stored first. Replaying a
        // reply does not renew its place or its age.
        if (kept->Latest.size() > KeptRepliesPerPlayer) {
            kept->Latest.pop_back();
        }
    };
}

}  // namespace kz4::route
