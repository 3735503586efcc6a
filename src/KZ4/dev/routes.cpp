#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <optional>
#include <string>

#include <google/protobuf/util/json_util.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "lib/buildinfo/buildinfo.h"
#include "lib/game/dbo/dbo.h"
#include "lib/game/logic/slot_registry.h"
#include "lib/qel-server-core/core/flog/flog.h"
#include "src/KZ4/dev/dev.h"
#include "src/KZ4/dev/internal.h"
#include "src/KZ4/json/unmarshal.h"
#include "src/KZ4/method/constants.h"
#include "src/KZ4/method/player.h"

namespace kz4::dev {

namespace {

namespace dbo = game::dbo;
namespace logic = game::logic;
using core::flog::Log;

constexpr std::string_view jsonContentType = "application/json";

// The error keys a fault may answer the spin with: those the spin itself answers.
constexpr std::array<std::string_view, 6> spinErrors = {
    "server.bhf",  "server.dlgq",     "server.bz",
    "server.busy", "read body error", "unmarshal body error",
};

// Whether the request's body is JSON: a Content-Type of application/json, parameters aside.
bool jsonBody(const utils::Header& header) {
    std::string type = utils::HeaderValue(header, "Content-Type");
    type = type.substr(0, type.find(';'));
    type.erase(std::remove_if(type.begin(), type.end(),
                              [](unsigned char ch) { return std::isspace(ch) != 0; }),
               type.end());
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return type == jsonContentType;
}

template <class Msg>
bool decode(const std::string& body, bool asJson, Msg& msg) {
    if (!asJson) {
        return msg.ParseFromString(body);
    }
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
        return true;  // an empty JSON body is the empty request
    }
    google::protobuf::util::JsonParseOptions options;
    options.ignore_unknown_fields = false;  // a misspelt field is an error, not a default
    return google::protobuf::util::JsonStringToMessage(body, &msg, options).ok();
}

template <class Msg>
void write(utils::Response& w, const Msg& msg, bool asJson) {
    if (!asJson) {
        utils::WriteProtobuf(w, msg.SerializeAsString());
        utils::SetOutcome(w, msg.err());
        return;
    }
    google::protobuf::util::JsonPrintOptions options;
    options.always_print_primitive_fields = true;  // "exact": false is part of the answer
    std::string body;
    if (!google::protobuf::util::MessageToJsonString(msg, &body, options).ok()) {
        throw std::runtime_error("dev reply not encodable as JSON");
    }
    w.Status = 200;
    w.ContentType = std::string(jsonContentType);
    w.Body = std::move(body);
    utils::SetOutcome(w, msg.err());
}

// Every control route: the body in the request's encoding, the operation, the reply in the same
// encoding. A refusal is the reply's err.
template <class Req, class Ret, class Op>
void serve(const utils::Request& r, utils::Response& w, Op&& op) {
    const bool asJson = jsonBody(r.Headers);
    Ret ret;
    Req req;
    if (!r.ReadError.empty()) {
        Log.Error("read body error", r.ReadError);
        ret.set_err("read body error");
    } else if (!decode(r.Body, asJson, req)) {
        Log.Error("unmarshal body error", utils::LogSafe(r.Path));
        ret.set_err("unmarshal body error");
    } else {
        ret = op(r.Headers, req);
    }
    write(w, ret, asJson);
}

// The player a control acts for, with the record locked, or the refusal's key: the game's own
// (no uid: "server.bhf"; token mismatch or an unknown uid past the player limit: "server.dlgq").
struct Opened {
    std::string Uid;
    std::string Gt;
    logic::SlotLock Held;
    std::string Err;
};

Opened open(logic::Registry& players, const utils::Header& header) {
    Opened o;
    o.Uid = utils::GetUid(header);
    if (o.Uid.empty()) {
        o.Err = std::string(method::ErrNoUid);
        return o;
    }
    o.Gt = utils::GetGameType(header);
    // Like the game routes, an unknown uid past the player limit creates nothing.
    std::shared_ptr<logic::Slot> found = players.GetSlotWithinLimit(o.Gt, o.Uid);
    if (!found) {
        o.Err = std::string(method::ErrToken);
        return o;
    }
    o.Held = players.LockCurrent(o.Gt, o.Uid, std::move(found));
    if (!o.Held.Rec) {
        o.Err = std::string(o.Held.StoreFault ? method::ErrBusy : method::ErrToken);
        return o;
    }
    if (!method::TokenMatches(*o.Held.Rec, utils::GetToken(header))) {
        Log.Warn("dev token error", o.Uid, o.Gt);
        o.Err = std::string(method::ErrToken);
    }
    return o;
}

// ret, or with a store the refusal that ret's change could not be saved for every server.
template <class Ret>
Ret persisted(const Controls& c, Ret ret, const logic::SlotLock& held) {
    if (std::string err = persist(c, held); !err.empty()) {
        Ret refused;
        refused.set_err(std::move(err));
        return refused;
    }
    return ret;
}

// What the player's next spin plays on, as the spin engine will choose it from reels.
SpinState stateOf(const kz4::config::ReelSet& reels, const logic::Slot& rec) {
    SpinState st;
    const std::string_view data = dbo::Get(rec.Data);
    if (!data.empty()) {
        json::UnmarshalJSON(data, st.Record);
    }
    st.FgCount = dbo::Get(rec.FgCount);
    st.Status = dbo::Get(rec.Status);
    st.Select = dbo::Get(rec.Select);
    const bool free = static_cast<int32_t>(st.FgCount) > 0;
    // A base spin with several configurations loaded draws one by weight; plans use the first.
    auto [cfg, idx] = reels.Get(free ? st.Record.Idx : 0);
    st.Cfg = cfg;
    st.Idx = idx;
    return st;
}

pbdev::ForceRet force(Controls& c, const utils::Header& header, const pbdev::ForceReq& req) {
    pbdev::ForceRet ret;
    Opened o = open(c.Players, header);
    if (!o.Err.empty()) {
        ret.set_err(o.Err);
        return ret;
    }
    const bool hasStops = req.stops_size() > 0;
    const bool hasScenario = !req.scenario().empty();
    if (hasStops == hasScenario) {
        ret.set_err("give either stops or a scenario");
        return ret;
    }
    const std::shared_ptr<PlayerState> player = playerState(c, *o.Held.Rec, o.Uid);
    const kz4::config::ReelSet* reels = nullptr;
    {
        std::lock_guard lock(player->mu);
        reels = player->Reels;
    }
    const SpinState st = stateOf(reels != nullptr ? *reels : c.Sets.Default(), *o.Held.Rec);
    if (hasStops) {
        std::unique_lock lock(player->mu);
        if (player->Queue.size() >= maxQueued) {
            ret.set_err(std::string(queueFull));
            return ret;
        }
        Planned planned = planStops(st, req);
        if (!planned.Draws) {
            return planned.Ret;
        }
        player->Queue.push_back(std::move(*planned.Draws));
        planned.Ret.set_queued(static_cast<int32_t>(player->Queue.size()));
        lock.unlock();
        return persisted(c, std::move(planned.Ret), o.Held);
    }
    // A search may take a while: it runs with neither the record nor the player's controls
    // locked, so the player's own spins go on meanwhile, and on the search's own copy of the
    // player's search stream, which it hands back when done.
    o.Held = logic::SlotLock();
    pcg64 search;
    {
        std::lock_guard lock(player->mu);
        if (player->Queue.size() >= maxQueued) {
            ret.set_err(std::string(queueFull));
            return ret;
        }
        search = player->Seeded.Search;
    }
    Planned planned = planScenario(st, req, search, c.Figures);
    std::shared_ptr<PlayerState> target = player;
    if (c.Players.UsingStore()) {
        // With a store the player's state is what the store holds now, read under the record's
        // lock again, and the plan goes back to the store with it.
        o.Held = c.Players.LockCurrent(o.Gt, o.Uid, c.Players.GetSlot(o.Gt, o.Uid), false);
        if (!o.Held.Rec) {
            ret.set_err(std::string(method::ErrBusy));
            return ret;
        }
        target = playerState(c, *o.Held.Rec, o.Uid);
    }
    std::unique_lock lock(target->mu);
    target->Seeded.Search = search;
    if (planned.Draws) {
        if (target->Queue.size() >= maxQueued) {
            ret.set_err(std::string(queueFull));
            planned = Planned{.Ret = ret, .Draws = std::nullopt};
        } else {
            target->Queue.push_back(std::move(*planned.Draws));
            planned.Ret.set_queued(static_cast<int32_t>(target->Queue.size()));
        }
    }
    lock.unlock();
    if (!o.Held.Rec) {
        return planned.Ret;  // without a store the state lives on the record already
    }
    const bool queued = planned.Ret.err().empty();
    pbdev::ForceRet saved = persisted(c, std::move(planned.Ret), o.Held);
    return queued ? saved : planned.Ret;
}

pbdev::BalanceRet balance(const Controls& c,
                          const utils::Header& header,
                          const pbdev::BalanceReq& req) {
    pbdev::BalanceRet ret;
    Opened o = open(c.Players, header);
    if (!o.Err.empty()) {
        ret.set_err(o.Err);
        return ret;
    }
    // Play money well beyond any real session, yet far from the range where a spin's stake and
    // win stop being exact to the cent or overflow.
    constexpr double maxBalance = 1e12;
    if (!(req.balance() >= 0 && req.balance() <= maxBalance)) {
        ret.set_err("balance must be a finite amount from 0 to 1e12");
        return ret;
    }
    dbo::Set(o.Held.Rec->Balance, req.balance());
    ret.set_balance(logic::GetBalance(*o.Held.Rec));
    return persisted(c, std::move(ret), o.Held);
}

pbdev::ResetRet reset(const Controls& c, const utils::Header& header, const pbdev::ResetReq&) {
    pbdev::ResetRet ret;
    Opened o = open(c.Players, header);
    if (!o.Err.empty()) {
        ret.set_err(o.Err);
        return ret;
    }
    // A fresh record under the same key, given the token the player holds, so no new login is
    // needed. It takes the old record's place in one step while the old one is locked: a request
    // waiting for the old record's lock then finds it retired and moves to the fresh one, and the
    // count of players never dips, so a login at the same moment cannot pass the limit.
    // Forced outcomes and history go with the old record, and the player's streams start again
    // from their seed; armed faults stay armed, so a client can test its recovery from a reset.
    Fault armed;
    if (const std::shared_ptr<PlayerState> old = findPlayerState(c, *o.Held.Rec)) {
        std::lock_guard lock(old->mu);
        armed = old->Armed;
    }
    logic::SlotLock fresh = c.Players.ReplaceSlot(o.Gt, o.Uid, o.Held);
    dbo::Set(fresh.Rec->Token, utils::GetToken(header));
    if (armed.Count > 0) {
        const std::shared_ptr<PlayerState> player = playerState(c, *fresh.Rec, o.Uid);
        std::lock_guard lock(player->mu);
        player->Armed = std::move(armed);
    }
    ret.set_balance(logic::GetBalance(*fresh.Rec));
    // With a player store the fresh record replaces the stored one for every server.
    return persisted(c, std::move(ret), fresh);
}

pbdev::HistoryRet history(const Controls& c,
                          const utils::Header& header,
                          const pbdev::HistoryReq&) {
    pbdev::HistoryRet ret;
    Opened o = open(c.Players, header);
    if (!o.Err.empty()) {
        ret.set_err(o.Err);
        return ret;
    }
    const std::shared_ptr<PlayerState> player = findPlayerState(c, *o.Held.Rec);
    if (player) {
        std::lock_guard lock(player->mu);
        for (const KeptRound& kept : player->History) {
            *ret.add_rounds() = kept.Round;
        }
    }
    return ret;
}

std::string checkFault(const pbdev::FaultReq& req) {
    if (req.count() < 0 || req.count() > maxFaultCount) {
        return "count must be 0 to 1000";
    }
    if (req.delay_ms() < 0 || req.jitter_ms() < 0 ||
        static_cast<int64_t>(req.delay_ms()) + req.jitter_ms() > maxFaultDelayMs) {
        return "delayMs plus jitterMs must be 0 to 30000";
    }
    if (!req.error().empty() &&
        std::find(spinErrors.begin(), spinErrors.end(), req.error()) == spinErrors.end()) {
        return "error must be one of the spin's err keys (server.bhf, server.dlgq, server.bz, "
               "server.busy, read body error, unmarshal body error)";
    }
    if (req.count() > 0 && req.delay_ms() == 0 && req.jitter_ms() == 0 && req.error().empty() &&
        !req.drop_after_booking()) {
        return "no fault given (delayMs, jitterMs, error or dropAfterBooking)";
    }
    return "";
}

pbdev::FaultRet fault(const Controls& c, const utils::Header& header, const pbdev::FaultReq& req) {
    pbdev::FaultRet ret;
    Opened o = open(c.Players, header);
    if (!o.Err.empty()) {
        ret.set_err(o.Err);
        return ret;
    }
    if (std::string err = checkFault(req); !err.empty()) {
        ret.set_err(std::move(err));
        return ret;
    }
    const std::shared_ptr<PlayerState> player = playerState(c, *o.Held.Rec, o.Uid);
    {
        std::lock_guard lock(player->mu);
        player->Armed = Fault{
            .DelayMs = req.delay_ms(),
            .JitterMs = req.jitter_ms(),
            .Error = req.error(),
            .Drop = req.drop_after_booking(),
            .Count = req.count(),
        };
    }
    ret.set_armed(req.count());
    return persisted(c, std::move(ret), o.Held);
}

// The exact RTP of set for a player who picks among the choices at random, worked out once per
// set and kept with the controls' figures.
double designedRtp(Controls& c, const kz4::config::ReelSet& set) {
    std::lock_guard lock(c.Figures.mu);
    auto [it, added] = c.Figures.Designed.try_emplace(&set, 0.0);
    if (added) {
        it->second = kz4::analysis::Designed(set.Configs()).RandomChoice;
    }
    return it->second;
}

pbdev::ReelSetRet reelSet(Controls& c, const utils::Header& header, const pbdev::ReelSetReq& req) {
    pbdev::ReelSetRet ret;
    Opened o = open(c.Players, header);
    if (!o.Err.empty()) {
        ret.set_err(o.Err);
        return ret;
    }
    const kz4::config::ReelSet* wanted = nullptr;
    if (!req.name().empty()) {
        wanted = c.Sets.Find(req.name());
        if (wanted == nullptr) {
            std::string loaded;
            for (const kz4::config::ReelSet& s : c.Sets.Sets) {
                loaded.append(loaded.empty() ? "" : ", ").append(s.Name());
            }
            ret.set_err("no reel set " + utils::LogSafe(req.name()) +
                        " is loaded (loaded: " + loaded + ")");
            return ret;
        }
    }
    const std::shared_ptr<PlayerState> player = playerState(c, *o.Held.Rec, o.Uid);
    std::unique_lock lock(player->mu);
    const kz4::config::ReelSet* current =
        player->Reels != nullptr ? player->Reels : &c.Sets.Default();
    if (wanted != nullptr && wanted != current) {
        // A free game plays the free reels of the set it was triggered on, and a queued forced
        // outcome holds the draws of the current set: neither may move to another set midway.
        if (dbo::Get(o.Held.Rec->FgCount) > 0 || dbo::Get(o.Held.Rec->Status) == 1) {
            ret.set_err("finish the free game before changing the reel set");
            return ret;
        }
        if (!player->Queue.empty()) {
            ret.set_err(
                "forced outcomes are queued on the current reel set; spin them or reset "
                "first");
            return ret;
        }
        player->Reels = wanted;
        current = wanted;
    }
    lock.unlock();
    ret.set_name(current->Name());
    ret.set_rtp(designedRtp(c, *current));
    for (const kz4::config::ReelSet& s : c.Sets.Sets) {
        ret.add_loaded(s.Name());
    }
    return persisted(c, std::move(ret), o.Held);
}

// The name of a player's set in messages: the loaded set's file name.
std::string setName(const Controls& c, const kz4::config::ReelSet* reels) {
    return (reels != nullptr ? *reels : c.Sets.Default()).Name();
}

pbdev::ReplayRet replay(Controls& c, const utils::Header& header, const pbdev::ReplayReq& req) {
    pbdev::ReplayRet ret;
    Opened o = open(c.Players, header);
    if (!o.Err.empty()) {
        ret.set_err(o.Err);
        return ret;
    }
    const std::string id = utils::LogSafe(req.order_id());
    logic::Slot& rec = *o.Held.Rec;
    const bool free = static_cast<int32_t>(dbo::Get(rec.FgCount)) > 0;
    const int64_t choice = dbo::Get(rec.Select);
    const std::shared_ptr<PlayerState> player = findPlayerState(c, rec);
    if (!player) {
        ret.set_err("no round " + id + " in the player's history");
        return ret;
    }
    std::unique_lock lock(player->mu);
    const auto kept =
        std::find_if(player->History.begin(), player->History.end(),
                     [&req](const KeptRound& k) { return k.Round.order_id() == req.order_id(); });
    if (kept == player->History.end()) {
        ret.set_err("no round " + id + " in the player's history (its last 50 rounds)");
        return ret;
    }
    // The same draws give the same outcome only in the same kind of round on the same set.
    if (kept->Reels != player->Reels) {
        ret.set_err("round " + id + " was played on reel set " + setName(c, kept->Reels) +
                    "; the player is now on " + setName(c, player->Reels));
        return ret;
    }
    if (kept->Free != free) {
        ret.set_err("round " + id + " was a " + (kept->Free ? "free" : "base") +
                    " spin; the player's next spin is a " + (free ? "free" : "base") + " spin");
        return ret;
    }
    if (free && kept->SetIndex != choice) {
        ret.set_err("round " + id + " was a free spin of choice " + std::to_string(kept->SetIndex) +
                    "; the free game now runs choice " + std::to_string(choice));
        return ret;
    }
    if (player->Queue.size() >= maxQueued) {
        ret.set_err(std::string(queueFull));
        return ret;
    }
    player->Queue.push_back(kept->Draws);
    ret.set_queued(static_cast<int32_t>(player->Queue.size()));
    lock.unlock();
    return persisted(c, std::move(ret), o.Held);
}

// A fresh message of the type d describes, from the generated code.
std::unique_ptr<google::protobuf::Message> newMessage(const google::protobuf::Descriptor& d) {
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(&d);
    if (prototype == nullptr) {
        throw std::runtime_error("no generated message for " + d.full_name());
    }
    return std::unique_ptr<google::protobuf::Message>(prototype->New());
}

// What the server was built from, as JSON, for GET (and POST) /kz4/dev/version.
void serveVersion(const utils::Request&, utils::Response& w) {
    const buildinfo::Info& b = buildinfo::Build();
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> out(buf);
    out.StartObject();
    for (const auto& [key, value] : {std::pair{"version", b.Version}, std::pair{"commit", b.Commit},
                                     std::pair{"schemaSha256", b.SchemaSha256}}) {
        out.Key(key);
        out.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    }
    out.EndObject();
    w.Status = 200;
    w.ContentType = std::string(jsonContentType);
    w.Body.assign(buf.GetString(), buf.GetSize());
    utils::SetOutcome(w);
}

// The server runs forces (their scenario searches) one at a time off its I/O threads; this
// answers when too many are waiting.
void serveForceBusy(const utils::Request& r, utils::Response& w) {
    pbdev::ForceRet ret;
    ret.set_err(std::string(searchesBusy));
    write(w, ret, jsonBody(r.Headers));
}

}  // namespace

Handler WithJsonBodies(const google::protobuf::Descriptor& request,
                       const google::protobuf::Descriptor& reply,
                       Handler next) {
    return [&request, &reply, next = std::move(next)](const utils::Request& r, utils::Response& w) {
        if (!jsonBody(r.Headers)) {
            next(r, w);
            return;
        }
        utils::Request asProto = r;
        if (r.ReadError.empty()) {
            const std::unique_ptr<google::protobuf::Message> req = newMessage(request);
            // A truncated varint: no message parses from it, so the route answers the body as
            // undecodable, exactly as it would a broken protobuf body.
            asProto.Body = decode(r.Body, true, *req) ? req->SerializeAsString() : "\xff";
        }
        next(asProto, w);
        if (w.ContentType != utils::ProtobufContentType) {
            return;
        }
        const std::unique_ptr<google::protobuf::Message> ret = newMessage(reply);
        if (!ret->ParseFromString(w.Body)) {
            throw std::runtime_error("game reply not decodable as " + reply.full_name());
        }
        google::protobuf::util::JsonPrintOptions options;
        options.always_print_primitive_fields = true;
        std::string body;
        if (!google::protobuf::util::MessageToJsonString(*ret, &body, options).ok()) {
            // A text field that is not UTF-8 has no JSON form; the protobuf reply has none then
            // either (the envelope leaves it empty), so neither has the JSON one.
            body.clear();
        }
        w.ContentType = std::string(jsonContentType);
        w.Body = std::move(body);
    };
}

std::vector<Route> Routes(Controls& c) {
    // Each handler binds c, so the operations read the controls they were set up with.
    return {
        {"/kz4/dev/force",
         [&c](const utils::Request& r, utils::Response& w) {
             serve<pbdev::ForceReq, pbdev::ForceRet>(
                 r, w, [&c](const auto& h, const auto& q) { return force(c, h, q); });
         },
         serveForceBusy},
        {"/kz4/dev/balance",
         [&c](const utils::Request& r, utils::Response& w) {
             serve<pbdev::BalanceReq, pbdev::BalanceRet>(
                 r, w, [&c](const auto& h, const auto& q) { return balance(c, h, q); });
         }},
        {"/kz4/dev/reset",
         [&c](const utils::Request& r, utils::Response& w) {
             serve<pbdev::ResetReq, pbdev::ResetRet>(
                 r, w, [&c](const auto& h, const auto& q) { return reset(c, h, q); });
         }},
        {"/kz4/dev/history",
         [&c](const utils::Request& r, utils::Response& w) {
             serve<pbdev::HistoryReq, pbdev::HistoryRet>(
                 r, w, [&c](const auto& h, const auto& q) { return history(c, h, q); });
         }},
        {"/kz4/dev/fault",
         [&c](const utils::Request& r, utils::Response& w) {
             serve<pbdev::FaultReq, pbdev::FaultRet>(
                 r, w, [&c](const auto& h, const auto& q) { return fault(c, h, q); });
         }},
        {VersionPath, serveVersion},
        {"/kz4/dev/replay",
         [&c](const utils::Request& r, utils::Response& w) {
             serve<pbdev::ReplayReq, pbdev::ReplayRet>(
                 r, w, [&c](const auto& h, const auto& q) { return replay(c, h, q); });
         }},
        {"/kz4/dev/reelset",
         [&c](const utils::Request& r, utils::Response& w) {
             serve<pbdev::ReelSetReq, pbdev::ReelSetRet>(
                 r, w, [&c](const auto& h, const auto& q) { return reelSet(c, h, q); });
         }},
    };
}

}  // namespace kz4::dev
