#pragma once

#include <string_view>

namespace kz4::method {

// The game type this server serves: the gt header the game routes expect.
inline constexpr std::string_view GameType = "KZ4";

// Brand text passed to GetNewest when a record's token is read.
inline constexpr std::string_view Brand = "VQ";

// Price multiplier of one bought free-game series: a purchase spin costs its bet times this.
inline constexpr double BuyBonus = 20.0;

// Currency and rate reported by getInfo.
inline constexpr std::string_view Currency = "USD";
inline constexpr double CurrencyRate = 10.0;

// Error keys of SpinRet.err and PlayerSelectRet.err.
inline constexpr std::string_view ErrNoUid = "server.bhf";
inline constexpr std::string_view ErrToken = "server.dlgq";
inline constexpr std::string_view ErrBalance = "server.bz";
inline constexpr std::string_view ErrBusy = "server.busy";
inline constexpr std::string_view ErrNoFreeMode = "no free mode";

}  // namespace kz4::method
