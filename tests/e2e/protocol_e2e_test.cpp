// docs/protocol.md against the real server: every example block of the page (a fenced block whose
// info string is "<lang> example=<name>") is made here by a request to build/kz4 and compared
// with the page. With KZ4_UPDATE_PROTOCOL_DOC=1 the blocks are rewritten from the server instead.
//
// Renderings: protobuf text format (TextFormat::Printer, UTF-8 kept as is; an empty message is
// written as a comment line) and the standard JSON mapping (MessageToJsonString with
// add_whitespace, fields at their default left out, lowerCamelCase names). The spinList and
// customData texts are shown indented, with only whitespace added to the server's text.
// Normalised: the login token becomes <token> and every order id <order-id>; nothing else.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "pb/auth2/auth2.pb.h"
#include "pb/dev/dev.pb.h"
#include "pb/slot/slot.pb.h"

#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;
namespace protobuf = google::protobuf;
using kz4::e2e::Client;
using Headers = std::vector<std::pair<std::string, std::string>>;

const fs::path docPath = fs::path(KZ4_SOURCE_DIR) / "docs" / "protocol.md";

// Forced outcomes on the shipped config/kz4/rtp_90.json (stop index per column; in a free spin of
// choice 5, the fu prize and the wild multiplier), as docs/protocol.md lists them.
struct Forced {
    std::vector<int> Stops;
    int FuPrize = 0;
    int WildMul = 0;
};

const Forced baseWin{{43, 45, 15, 9, 14}};
const Forced baseTrigger{{38, 35, 34, 35, 11}};
const Forced freeWild{{24, 19, 34, 27, 10}, 0, 8};
const Forced freeRetrigger{{31, 4, 32, 32, 31}};
const Forced freeFu{{21, 20, 32, 34, 24}, 2, 0};
const Forced freeNoWin{{6, 26, 29, 30, 1}};

// The bet of the examples: the smallest stake of the bet table in USD (88 × 0.1 × 1).
constexpr double exampleBet = 8.8;

std::string textOf(const protobuf::Message& m) {
    protobuf::TextFormat::Printer printer;
    printer.SetUseUtf8StringEscaping(true);
    std::string out;
    printer.PrintToString(m, &out);
    return out.empty() ? "# the empty message: no bytes\n" : out;
}

std::string jsonOf(const protobuf::Message& m, bool whitespace = true) {
    protobuf::util::JsonPrintOptions options;
    options.add_whitespace = whitespace;
    std::string out;
    EXPECT_TRUE(protobuf::util::MessageToJsonString(m, &out, options).ok());
    return out;
}

// The end of a JSON value starting at i of compact text (the server's spin texts).
size_t valueEnd(std::string_view s, size_t i) {
    if (s[i] == '"') {
        for (++i; s[i] != '"'; ++i) {
            i += s[i] == '\\' ? 1 : 0;
        }
        return i + 1;
    }
    if (s[i] == '{' || s[i] == '[') {
        int depth = 0;
        for (;; ++i) {
            if (s[i] == '"') {
                i = valueEnd(s, i) - 1;
            } else if (s[i] == '{' || s[i] == '[') {
                ++depth;
            } else if ((s[i] == '}' || s[i] == ']') && --depth == 0) {
                return i + 1;
            }
        }
    }
    return s.find_first_of(",}]", i) == std::string_view::npos ? s.size()
                                                               : s.find_first_of(",}]", i);
}

// Compact JSON indented by two spaces a level. Scalars, empty containers and arrays that hold no
// object (a window's columns, the winning cells) are written on one line as they came.
void indentInto(std::string& out, std::string_view s, int level) {
    const bool object = s.front() == '{';
    if ((!object && s.front() != '[') || s.size() == 2 ||
        (!object && s.find('{') == std::string_view::npos)) {
        out += s;
        return;
    }
    const std::string pad(static_cast<size_t>(level) * 2, ' ');
    out += s.front();
    out += '\n';
    size_t i = 1;
    while (i < s.size() - 1) {
        out += pad + "  ";
        if (object) {
            const size_t keyEnd = valueEnd(s, i);
            out += s.substr(i, keyEnd - i);
            out += ": ";
            i = keyEnd + 1;  // past the colon
        }
        const size_t end = valueEnd(s, i);
        indentInto(out, s.substr(i, end - i), level + 1);
        i = end;
        if (s[i] == ',') {
            out += ',';
            ++i;
        }
        out += '\n';
    }
    out += pad;
    out += s.back();
}

std::string indented(std::string_view compact) {
    std::string out;
    indentInto(out, compact, 0);
    return out + "\n";
}

// The text without the whitespace outside its strings.
std::string squeezed(std::string_view s) {
    std::string out;
    bool inString = false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (inString && s[i] == '\\') {
            out += s.substr(i, 2);
            ++i;
            continue;
        }
        if (s[i] == '"') {
            inString = !inString;
        }
        if (inString || (s[i] != ' ' && s[i] != '\n')) {
            out += s[i];
        }
    }
    return out;
}

// The examples the server gave, by "lang example=name", with the values that vary from run to run
// replaced.
struct Examples {
    std::map<std::string, std::string> Blocks;
    std::map<std::string, std::string> Placeholders;  // value -> placeholder

    void Add(const std::string& lang, const std::string& name, std::string body) {
        for (const auto& [value, placeholder] : Placeholders) {
            for (size_t at = body.find(value); at != std::string::npos;
                 at = body.find(value, at + placeholder.size())) {
                body.replace(at, value.size(), placeholder);
            }
        }
        if (body.empty() || body.back() != '\n') {
            body += '\n';
        }
        const std::string key = lang + " example=" + name;
        EXPECT_EQ(Blocks.count(key), 0u) << key << " made twice";
        Blocks[key] = std::move(body);
    }

    // A message as text and JSON blocks of one name.
    void Message(const std::string& name, const protobuf::Message& m) {
        Add("text", name, textOf(m));
        Add("json", name, jsonOf(m));
    }

    // A spin text of the server (spinList, customData) as an indented JSON block.
    void SpinJson(const std::string& name, const std::string& compact) {
        const std::string shown = indented(compact);
        EXPECT_EQ(squeezed(shown), compact) << "the indentation changed more than whitespace";
        Add("json", name, shown);
    }
};

// Refused requests of one route: each case's reply as text (a comment line naming the case) and
// as one JSON object keyed by the case.
struct Refusals {
    std::string Text;
    std::vector<std::pair<std::string, std::string>> Json;

    void Add(const std::string& when, const protobuf::Message& reply) {
        Text += "# " + when + "\n" + textOf(reply);
        Json.emplace_back(when, jsonOf(reply, false));
    }

    void Into(Examples& ex, const std::string& name) const {
        ex.Add("text", name, Text);
        std::string json = "{\n";
        for (size_t i = 0; i < Json.size(); ++i) {
            json += "  \"" + Json[i].first + "\": " + Json[i].second +
                    (i + 1 < Json.size() ? ",\n" : "\n");
        }
        ex.Add("json", name, json + "}");
    }
};

// One fenced example block of the page: where its body lies, and the body.
struct DocBlock {
    std::string Key;
    size_t Begin = 0;  // offset of the body's first byte
    size_t End = 0;    // offset of the closing fence
};

std::vector<DocBlock> docBlocks(const std::string& doc) {
    std::vector<DocBlock> blocks;
    const std::regex fence(R"(^```(\w+ example=[\w-]+)[ \t]*$)");
    size_t at = 0;
    while (at < doc.size()) {
        const size_t eol = doc.find('\n', at);
        const std::string line =
            doc.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        std::smatch m;
        if (eol != std::string::npos && std::regex_match(line, m, fence)) {
            DocBlock b{.Key = m[1], .Begin = eol + 1};
            size_t close = b.Begin;
            while (close < doc.size() && doc.compare(close, 4, "```\n") != 0 &&
                   doc.compare(close, std::string::npos, "```") != 0) {
                close = doc.find('\n', close);
                close = close == std::string::npos ? doc.size() : close + 1;
            }
            b.End = close;
            blocks.push_back(b);
            at = close + 4;
            continue;
        }
        at = eol == std::string::npos ? doc.size() : eol + 1;
    }
    return blocks;
}

// The lines where two texts differ, as a short diff: "-" the page, "+" the server.
std::string lineDiff(const std::string& page, const std::string& server) {
    auto lines = [](const std::string& s) {
        std::vector<std::string> out;
        std::istringstream in(s);
        for (std::string l; std::getline(in, l);) {
            out.push_back(l);
        }
        return out;
    };
    const std::vector<std::string> a = lines(page);
    const std::vector<std::string> b = lines(server);
    std::string out;
    int shown = 0;
    for (size_t i = 0; i < std::max(a.size(), b.size()) && shown < 8; ++i) {
        const std::string* x = i < a.size() ? &a[i] : nullptr;
        const std::string* y = i < b.size() ? &b[i] : nullptr;
        if (x != nullptr && y != nullptr && *x == *y) {
            continue;
        }
        ++shown;
        out += "  line " + std::to_string(i + 1) + ":\n";
        out += x != nullptr ? "  - " + *x + "\n" : "  - (no line)\n";
        out += y != nullptr ? "  + " + *y + "\n" : "  + (no line)\n";
    }
    return out;
}

// Compares the page's example blocks with the server's, or rewrites them (update).
void checkDoc(const Examples& ex, bool update) {
    std::ifstream in(docPath, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << docPath;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string doc = ss.str();
    const std::vector<DocBlock> blocks = docBlocks(doc);

    std::map<std::string, int> onPage;
    for (const DocBlock& b : blocks) {
        ++onPage[b.Key];
    }
    for (const auto& [key, n] : onPage) {
        EXPECT_EQ(n, 1) << "```" << key << " stands " << n << " times in docs/protocol.md";
        EXPECT_EQ(ex.Blocks.count(key), 1u)
            << "```" << key << " in docs/protocol.md is made by no request of this test";
    }
    for (const auto& [key, body] : ex.Blocks) {
        EXPECT_EQ(onPage.count(key), 1u)
            << "the server's ```" << key << " has no block in docs/protocol.md; add one:\n```"
            << key << "\n"
            << body << "```";
    }

    int rewritten = 0;
    // Back to front, so the offsets of the blocks still to do stay valid.
    for (auto b = blocks.rbegin(); b != blocks.rend(); ++b) {
        const auto made = ex.Blocks.find(b->Key);
        if (made == ex.Blocks.end()) {
            continue;
        }
        const std::string page = doc.substr(b->Begin, b->End - b->Begin);
        if (page == made->second) {
            continue;
        }
        if (update) {
            doc.replace(b->Begin, b->End - b->Begin, made->second);
            ++rewritten;
        } else {
            ADD_FAILURE() << "```" << b->Key << " in docs/protocol.md differs from the server "
                          << "(- page, + server; KZ4_UPDATE_PROTOCOL_DOC=1 rewrites the page):\n"
                          << lineDiff(page, made->second);
        }
    }
    if (update && rewritten > 0) {
        std::ofstream(docPath, std::ios::binary | std::ios::trunc) << doc;
    }
    if (update) {
        std::cout << "KZ4_UPDATE_PROTOCOL_DOC: rewrote " << rewritten << " of " << blocks.size()
                  << " example blocks in " << docPath.string() << "\n";
    }
}

// A server with the development controls and a fixed seed, on the shipped 90% reel set.
class ProtocolDoc : public testing::Test {
protected:
    void SetUp() override {
        port = kz4::e2e::FreePort();
        tree.WriteConfig(kz4::e2e::ConfigYaml(port, "warn") +
                         "  Dev:\n    Enable: true\n    Seed: 20240601\n");
        tree.WriteReels();
        server = std::make_unique<kz4::e2e::Process>(tree, std::vector<std::string>{});
        ASSERT_TRUE(server->WaitListening(port)) << tree.ReadFile("stderr.log");
        client = std::make_unique<Client>(port);
    }

    // Posts body to path with headers; the reply decoded as Ret.
    template <class Ret>
    Ret post(const std::string& path, const std::string& body, const Headers& headers) {
        kz4::e2e::Reply r = client->Post(path, body, headers);
        EXPECT_EQ(r.Status, 200) << path;
        EXPECT_EQ(r.Headers["content-type"], "application/x-protobuf") << path;
        Ret ret;
        EXPECT_TRUE(ret.ParseFromString(r.Body)) << path;
        return ret;
    }

    template <class Ret>
    Ret game(const std::string& route, const protobuf::Message& req, const Headers& headers) {
        return post<Ret>("/kz4/slot/" + route, req.SerializeAsString(), headers);
    }

    template <class Ret>
    Ret game(const std::string& route, const protobuf::Message& req) {
        return game<Ret>(route, req, player);
    }

    void force(const Forced& f) {
        dev::ForceReq req;
        for (int s : f.Stops) {
            req.add_stops(s);
        }
        if (f.FuPrize > 0) {
            req.set_fu_prize(f.FuPrize);
        }
        if (f.WildMul > 0) {
            req.set_wild_mul(f.WildMul);
        }
        const auto ret = post<dev::ForceRet>("/kz4/dev/force", req.SerializeAsString(), player);
        ASSERT_EQ(ret.err(), "");
    }

    slot::SpinRet spin(const Forced& f) {
        force(f);
        slot::SpinReq req;
        req.set_bet(exampleBet);
        slot::SpinRet ret = game<slot::SpinRet>("spin", req);
        EXPECT_EQ(ret.err(), "");
        ex.Placeholders[ret.orderid()] = "<order-id>";
        return ret;
    }

    std::string customData() {
        return game<slot::GetInfoRet>("getInfo", slot::GetInfoReq()).customdata();
    }

    // One spin kind: the reply, its screen list and the spin record after it.
    slot::SpinRet documentSpin(const std::string& kind, const Forced& f) {
        slot::SpinRet ret = spin(f);
        ex.Add("text", "spin-" + kind, textOf(ret));
        ex.SpinJson("spinlist-" + kind, ret.spinlist());
        ex.SpinJson("customdata-" + kind, customData());
        return ret;
    }

    kz4::e2e::Tree tree;
    int port = 0;
    std::unique_ptr<kz4::e2e::Process> server;
    std::unique_ptr<Client> client;
    Headers player;
    Examples ex;
};

bool has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

TEST_F(ProtocolDoc, ExamplesAreTheServersReplies) {
    // Log-in.
    auth2::AuthReq login;
    login.set_gametype("KZ4");
    const auto auth = post<auth2::AuthRet>("/auth/auth", login.SerializeAsString(), {});
    ASSERT_EQ(auth.user().uid(), "100001");
    ASSERT_EQ(auth.token().size(), 26u);
    ex.Placeholders[auth.token()] = "<token>";
    player = kz4::e2e::PlayerHeaders(auth.user().uid(), auth.token());
    const Headers wrongToken = kz4::e2e::PlayerHeaders("100001", "0000000000000000000000000w");
    ex.Message("auth-request", login);
    ex.Message("auth-reply", auth);

    // The player's state, the bet table, the heartbeat.
    const auto info = game<slot::GetInfoRet>("getInfo", slot::GetInfoReq());
    ASSERT_EQ(info.balance(), 100000);
    ex.Message("getinfo-request", slot::GetInfoReq());
    ex.Message("getinfo-reply", info);
    ex.Add("json", "betinfo", info.betinfo().substr(1));
    ex.Message("heart-request", slot::HeartReq());
    ex.Message("heart-reply", game<slot::HeartRet>("heart", slot::HeartReq()));

    Refusals spinRefusals;
    Refusals infoRefusals;
    Refusals freeInfoRefusals;
    Refusals selectRefusals;
    Refusals buyRefusals;
    Refusals heartRefusals;
    Refusals authRefusals;

    // A base spin that wins.
    slot::SpinReq spinReq;
    spinReq.set_bet(exampleBet);
    ex.Message("spin-request", spinReq);
    const auto base = spin(baseWin);
    ex.Add("json", "spin-base", jsonOf(base));
    ex.Add("text", "spin-base", textOf(base));
    ex.SpinJson("spinlist-base", base.spinlist());
    ex.SpinJson("customdata-base", customData());
    EXPECT_NEAR(base.balance(), 100000 - exampleBet + base.mul() * exampleBet / 30, 1e-8);

    freeInfoRefusals.Add("no choice pending (status 0)",
                         game<slot::GetFreeInfoRet>("getFreeInfo", slot::GetFreeInfoReq()));
    slot::PlayerSelectReq choose;
    choose.set_select(5);
    selectRefusals.Add("no choice pending", game<slot::PlayerSelectRet>("playerSelect", choose));

    // A trigger: the choice is pending until playerSelect takes it.
    const auto trigger = documentSpin("trigger", baseTrigger);
    ASSERT_TRUE(has(trigger.spinlist(), "\"isScatter\":true"));
    const auto freeInfo = game<slot::GetFreeInfoRet>("getFreeInfo", slot::GetFreeInfoReq());
    ASSERT_EQ(freeInfo.status(), 1);
    ex.Message("getfreeinfo-request", slot::GetFreeInfoReq());
    ex.Message("getfreeinfo-reply", freeInfo);
    slot::BuyFreeReq buy;
    buy.set_bet(exampleBet);
    buy.set_count(1);
    buy.set_buybonus(20);
    buyRefusals.Add("a free-game choice is pending or free spins are left",
                    game<slot::BuyFreeRet>("buyFree", buy));

    choose.set_orderid(trigger.orderid());
    const auto chosen = game<slot::PlayerSelectRet>("playerSelect", choose);
    ASSERT_EQ(chosen.err(), "");
    ex.Message("playerselect-request", choose);
    ex.Message("playerselect-reply", chosen);

    // Choice 5: ten free spins at the trigger's bet.
    const auto wild = documentSpin("free", freeWild);
    EXPECT_EQ(wild.free(), 9);
    const auto retrigger = documentSpin("retrigger", freeRetrigger);
    EXPECT_TRUE(has(retrigger.spinlist(), "\"isScatter\":true"));
    const auto fu = spin(freeFu);
    EXPECT_TRUE(has(fu.spinlist(), "\"isFu\":true"));
    ex.Add("text", "spin-fu", textOf(fu));
    ex.SpinJson("spinlist-fu", fu.spinlist());
    for (int left = 6; left > 0; --left) {
        EXPECT_EQ(spin(freeNoWin).free(), left);
    }
    const auto last = documentSpin("last", freeNoWin);
    EXPECT_EQ(last.free(), 0);
    const auto afterLast = game<slot::GetFreeInfoRet>("getFreeInfo", slot::GetFreeInfoReq());
    EXPECT_EQ(afterLast.status(), 1) << "the retrigger's choice is pending";
    ex.Add("text", "getfreeinfo-after-last", textOf(afterLast));

    // The retriggered feature, played out without wins.
    choose.set_orderid(retrigger.orderid());
    ASSERT_EQ(game<slot::PlayerSelectRet>("playerSelect", choose).err(), "");
    for (int left = 9; left >= 0; --left) {
        EXPECT_EQ(spin(freeNoWin).free(), left);
    }

    // A purchase: registered by buyFree, paid and played by the next spin at its bet.
    const auto bought = game<slot::BuyFreeRet>("buyFree", buy);
    EXPECT_EQ(bought.count(), 1);
    ex.Message("buyfree-request", buy);
    ex.Message("buyfree-reply", bought);
    const double before = game<slot::GetInfoRet>("getInfo", slot::GetInfoReq()).balance();
    const auto purchase = documentSpin("purchase", baseWin);
    EXPECT_NEAR(purchase.balance(), before - 20 * exampleBet + base.mul() * exampleBet / 30, 1e-8);
    EXPECT_EQ(purchase.spinlist(), base.spinlist()) << "a purchase plays a base spin";

    // Refusals of the spin.
    spinRefusals.Add("no uid header", game<slot::SpinRet>("spin", spinReq, {{"gt", "KZ4"}}));
    slot::SpinReq negative;
    negative.set_bet(-1);
    spinRefusals.Add("a bet below 0", game<slot::SpinRet>("spin", negative));
    spinRefusals.Add("a wrong token, or a session expired",
                     game<slot::SpinRet>("spin", spinReq, wrongToken));
    dev::BalanceReq broke;
    broke.set_balance(0);
    ASSERT_EQ(post<dev::BalanceRet>("/kz4/dev/balance", broke.SerializeAsString(), player).err(),
              "");
    slot::SpinReq high;
    high.set_bet(880);
    spinRefusals.Add("neither balance covers the cost", game<slot::SpinRet>("spin", high));
    dev::FaultReq busy;
    busy.set_error("server.busy");
    busy.set_count(1);
    ASSERT_EQ(post<dev::FaultRet>("/kz4/dev/fault", busy.SerializeAsString(), player).err(), "");
    spinRefusals.Add("the spin cannot be drawn", game<slot::SpinRet>("spin", spinReq));
    spinRefusals.Add("a body that is not a SpinReq",
                     post<slot::SpinRet>("/kz4/slot/spin", "\xff", player));
    {
        Client other(port);
        const kz4::e2e::Reply r =
            other.Post("/kz4/slot/spin", std::string((1 << 20) + 1, 'x'), player);
        EXPECT_TRUE(r.Closed);
        slot::SpinRet ret;
        EXPECT_TRUE(ret.ParseFromString(r.Body));
        spinRefusals.Add("a body over 1 MiB, or one cut off", ret);
    }
    spinRefusals.Into(ex, "spin-refusals");

    // The other routes.
    infoRefusals.Add("a wrong token, or a session expired",
                     game<slot::GetInfoRet>("getInfo", slot::GetInfoReq(), wrongToken));
    infoRefusals.Add("a gt other than KZ4",
                     game<slot::GetInfoRet>("getInfo", slot::GetInfoReq(),
                                            kz4::e2e::PlayerHeaders("100001", "t", "KZ5")));
    infoRefusals.Into(ex, "getinfo-refusals");
    freeInfoRefusals.Add(
        "a wrong token, or a session expired",
        game<slot::GetFreeInfoRet>("getFreeInfo", slot::GetFreeInfoReq(), wrongToken));
    freeInfoRefusals.Into(ex, "getfreeinfo-refusals");
    selectRefusals.Add("a wrong token, or a session expired",
                       game<slot::PlayerSelectRet>("playerSelect", choose, wrongToken));
    selectRefusals.Into(ex, "playerselect-refusals");
    slot::BuyFreeReq highBuy = buy;
    highBuy.set_bet(880);
    buyRefusals.Add("neither balance covers the price", game<slot::BuyFreeRet>("buyFree", highBuy));
    slot::BuyFreeReq none = buy;
    none.set_count(0);
    buyRefusals.Add("a count below 1", game<slot::BuyFreeRet>("buyFree", none));
    slot::BuyFreeReq wrongBonus = buy;
    wrongBonus.set_buybonus(10);
    buyRefusals.Add("buyBonus other than 20", game<slot::BuyFreeRet>("buyFree", wrongBonus));
    buyRefusals.Add("a wrong token, or a session expired",
                    game<slot::BuyFreeRet>("buyFree", buy, wrongToken));
    buyRefusals.Into(ex, "buyfree-refusals");
    heartRefusals.Add("a wrong token, or a session expired",
                      game<slot::HeartRet>("heart", slot::HeartReq(), wrongToken));
    heartRefusals.Into(ex, "heart-refusals");
    authRefusals.Add("a body that is not an AuthReq",
                     post<auth2::AuthRet>("/auth/auth", "\xff", {}));
    authRefusals.Into(ex, "auth-refusals");

    const char* update = std::getenv("KZ4_UPDATE_PROTOCOL_DOC");
    checkDoc(ex, update != nullptr && std::string_view(update) == "1");
}

}  // namespace
