#include "src/KZ4/console/console.h"

#include <algorithm>
#include <string>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "src/KZ4/analysis/exact.h"
#include "src/KZ4/config/axis.h"
#include "src/KZ4/console/internal.h"
#include "src/KZ4/method/config/config.h"

namespace kz4::console {

namespace {

constexpr std::string_view gameJsonPath = "game.json";

void writeRtp(rapidjson::Writer<rapidjson::StringBuffer>& out,
              const analysis::DesignedRtp& designed) {
    out.StartObject();
    // The figures weigh every loaded configuration as a spin draws it; the first one's index.
    out.Key("configuration");
    out.Int64(0);
    out.Key("baseGame");
    out.Double(designed.BaseGame);
    // What a player who picks among the choices at random gets back.
    out.Key("randomChoice");
    out.Double(designed.RandomChoice);
    out.Key("choices");
    out.StartArray();
    for (const analysis::ChoiceRtp& choice : designed.Choices) {
        out.StartObject();
        out.Key("choice");
        out.Int64(choice.Choice);
        out.Key("spins");
        out.Int64(choice.Spins);
        // The figure of this build's walk orders of the weight tables: what this server pays.
        out.Key("rtp");
        out.Double(choice.Rtp);
        out.Key("nominal");
        out.Double(choice.Nominal);
        out.EndObject();
    }
    out.EndArray();
    out.EndObject();
}

}  // namespace

std::string gameJson(const kz4::config::ReelSets& sets) {
    namespace symbols = kz4::method::config;
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> out(buf);
    out.StartObject();
    out.Key("baseBet");
    out.Int64(kz4::config::BaseBet);
    out.Key("scatterFactor");
    out.Int64(symbols::ScatterFactor);
    out.Key("wild");
    out.Int64(symbols::WildCard);
    out.Key("scatter");
    out.Int64(symbols::ScatterCard);
    out.Key("fu");
    out.Int64(symbols::FuCard);
    // Symbol id -> name and pay units per way for runs over 3, 4 and 5 columns (none for the
    // wild, which has no paytable row).
    out.Key("symbols");
    out.StartArray();
    for (int64_t id = symbols::MinCard; id <= symbols::MaxCard; ++id) {
        const std::string name(symbols::SymbolName(id).value_or("default"));
        out.StartObject();
        out.Key("id");
        out.Int64(id);
        out.Key("name");
        out.String(name.c_str());
        out.Key("pays");
        out.StartArray();
        if (const auto row = kz4::config::Score.find(name); row != kz4::config::Score.end()) {
            for (const int64_t pay : row->second) {
                out.Int64(pay);
            }
        }
        out.EndArray();
        out.EndObject();
    }
    out.EndArray();
    out.Key("freeSpins");
    out.StartArray();
    for (int64_t choice = 1; choice <= kz4::config::Choices; ++choice) {
        out.Int64(kz4::config::FreeSpinsFor(choice));
    }
    out.EndArray();
    // The server's own set, then every loaded set by name, for a tester who moves a player. Each
    // set's figures are worked out once; the server's own is the first.
    std::vector<analysis::DesignedRtp> designed;
    designed.reserve(sets.Sets.size());
    for (const kz4::config::ReelSet& set : sets.Sets) {
        designed.push_back(analysis::Designed(set.Configs()));
    }
    out.Key("rtp");
    writeRtp(out, designed.front());
    out.Key("reelSets");
    out.StartArray();
    for (size_t i = 0; i < sets.Sets.size(); ++i) {
        const kz4::config::ReelSet& set = sets.Sets[i];
        out.StartObject();
        out.Key("name");
        out.String(set.Name().c_str(), static_cast<rapidjson::SizeType>(set.Name().size()));
        out.Key("sha256");
        out.String(set.Sha256().c_str(), static_cast<rapidjson::SizeType>(set.Sha256().size()));
        out.Key("rtp");
        writeRtp(out, designed[i]);
        out.EndObject();
    }
    out.EndArray();
    out.EndObject();
    return {buf.GetString(), buf.GetSize()};
}

std::vector<std::string> Paths() {
    std::vector<std::string> paths;
    for (const Asset& asset : builtAssets()) {
        paths.push_back(std::string(PathPrefix) + std::string(asset.Path));
    }
    paths.push_back(std::string(PathPrefix) + std::string(gameJsonPath));
    return paths;
}

void Serve(const utils::Request& r, utils::Response& w, GameJson& game) {
    // HEAD gets GET's reply; the server leaves its body out.
    if ((r.Method != "GET" && r.Method != "HEAD") || !r.Path.starts_with(PathPrefix)) {
        utils::WriteNotFound(w);
        return;
    }
    const std::string_view name = std::string_view(r.Path).substr(PathPrefix.size());
    if (name == gameJsonPath) {
        // A fault here propagates to ErrorHandler, and the next request tries again.
        std::call_once(game.Made, [&game] { game.Text = gameJson(game.Sets); });
        w.Status = 200;
        w.ContentType = "application/json";
        w.Body = game.Text;
        utils::SetOutcome(w);
        return;
    }
    const auto assets = builtAssets();
    const auto it = std::find_if(assets.begin(), assets.end(),
                                 [&](const Asset& asset) { return asset.Path == name; });
    if (it == assets.end()) {
        utils::WriteNotFound(w);
        return;
    }
    w.Status = 200;
    w.ContentType = std::string(it->ContentType);
    w.Body = std::string(it->Body);
    utils::SetOutcome(w);
}

}  // namespace kz4::console
