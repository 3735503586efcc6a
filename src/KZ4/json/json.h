#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// The spin record and the screen list, as the spin engine and the game operations hold them.
// Writers: marshal.h; readers: unmarshal.h. Lists distinguish absent (JSON null) from present and
// empty ([]), at every level.
namespace kz4::json {

// A list of integers that may be absent (null) or present (possibly empty).
using IntList = std::optional<std::vector<int64_t>>;

// A list of integer lists ("cards", "winCards"); both levels may be absent.
using Grid = std::optional<std::vector<IntList>>;

// A cell of the window: column L from 0 at the left, row H from 0 at the top. Written into
// WinCards as [L, H]; never written to JSON on its own.
struct CardPos {
    int64_t L = 0;
    int64_t H = 0;
};

// One screen. Amounts: WinGold, TumbleWinGold, TotalWinGold bet-scaled; Mul, FinalMul pay units.
struct ImagesItem {
    Grid Cards;                   // "cards": one list per reel column, top row first
    double WinGold = 0;           // "winGold"
    double TumbleWinGold = 0;     // "tumbleWinGold"
    double FreeGold = 0;          // "freeGold"
    int64_t FreeSpins = 0;        // "freeSpins"
    int64_t GainedFreeSpins = 0;  // "gainedFreeSpins"
    bool WonFreeSpins = false;    // "wonFreeSpins"
    Grid WinCards;                // "winCards": [column, row] pairs grouped by winning symbol
    int64_t Mul = 0;              // "mul"
    int64_t FinalMul = 0;         // "finalMul"
    double TotalWinGold = 0;      // "totalWinGold"
    bool IsScatter = false;       // "isScatter"
    bool IsFree = false;          // "isFree"
    bool IsFu = false;            // "isFu"

    friend bool operator==(const ImagesItem&, const ImagesItem&) = default;
};

// A list of screens that may be absent; an entry may be absent (null) too.
using ImagesList = std::optional<std::vector<std::optional<ImagesItem>>>;

// The spin record: the free-game state carried from one request to the next.
struct CustomData {
    double Tw = 0;           // "tw"
    double Sstw = 0;         // "sstw"
    int64_t Fsci = 0;        // "fsci"
    int64_t Fsmi = 0;        // "fsmi"
    ImagesList SpinImage;    // "spinImage"
    int64_t ScatterNum = 0;  // "scatterNum"
    double TotalWin = 0;     // "totalWin"
    int64_t Idx = 0;         // "Idx" (capital I on purpose: the client reads this key)

    friend bool operator==(const CustomData&, const CustomData&) = default;
};

// A screen list: the spin's screens, or the queued trigger screens.
struct Images {
    ImagesList Si;  // "si"

    friend bool operator==(const Images&, const Images&) = default;
};

}  // namespace kz4::json
