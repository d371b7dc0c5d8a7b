#pragma once
// A throwaway minisign key pair for the tests alone, made with `minisign -G -W` (0.11), and an
// index that minisign itself signed with it, in the prehashed (`minisign -S`) and the legacy
// (`minisign -S -l`) form. Nothing outside the tests trusts these keys.

#include <string_view>

namespace tarn::testkeys {

/// The public key file as minisign wrote it.
inline constexpr std::string_view kPublicKeyFile =
    "untrusted comment: minisign public key 18C68F2C208AD7B1\n"
    "RWSx14ogLI/GGIM9Ck/qdR1e2QqtdvwqRoIr/o4SB6q+uIHUMGHVBApu\n";
inline constexpr std::string_view kPublicKey =
    "RWSx14ogLI/GGIM9Ck/qdR1e2QqtdvwqRoIr/o4SB6q+uIHUMGHVBApu";
inline constexpr std::string_view kKeyId = "18C68F2C208AD7B1";

/// Its secret key, unencrypted (-W): minisign leaves the checksum zero then.
inline constexpr std::string_view kSecretKeyFile =
    "untrusted comment: minisign encrypted secret key\n"
    "RWQAAEIyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAsdeKICyPxhipmuyNacAdbB"
    "x3AEFOHZPk/oN0bxvrVoqO0xjp0mV+IYM9Ck/qdR1e2QqtdvwqRoIr/"
    "o4SB6q+uIHUMGHVBApuAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n";

/// Another key pair's public key (id F78004A0C44F5CA4).
inline constexpr std::string_view kOtherPublicKey =
    "RWSkXE/EoASA95otHSXxyVZ3DiG8SLuLNHEYTN6drY+bxRpSl4s8iyf/";

/// A release index with a serial, an expiry in 2099 and its manifest's digest.
inline constexpr std::string_view kIndex = R"({
  "version": "2.0.0",
  "manifest_url": "/manifest.json",
  "manifest_sha256_by_url": {"/manifest.json": "62c66a7a5dd70c3146618063c344e531e6d4b59e379808443ce962b3abd63c5a"},
  "serial": 7,
  "expires": "2099-01-01T00:00:00Z"
}
)";
/// `minisign -S -m index.json -t "serial:7 signed by minisign"`
inline constexpr std::string_view kPrehashedSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUSx14ogLI/"
    "GGKALoBg7VuuXaWdRwPoTqnQ7YLL1VrR7kNqmxp37Uv5iYDGbwetmdlYYDt2P95mwMk5xyKzlQR3Bu4WmQmgctwA=\n"
    "trusted comment: serial:7 signed by minisign\n"
    "p10hIWQaXmpXE/v25KPZI+JhyPz+hjyeD0kWRuTqXn7nETDPDj+3muCYtW+O4tNLiGqoN4b5s7mazcJBKRWfDQ==\n";
/// `minisign -S -l -m index.json -t "legacy signature by minisign"`
inline constexpr std::string_view kLegacySignature =
    "untrusted comment: signature from minisign secret key\n"
    "RWSx14ogLI/GGNGzLA6geDUhLpM50MWU1+FiBEsA+3jahL5HE1bDc6vbS4pHzHCH/tfDUMcNvjQRN/si/"
    "culHeF5wATPPk/lOQ8=\n"
    "trusted comment: legacy signature by minisign\n"
    "gubAnbX7ya1zjKo8GvIO1bdZJZ9iKSq+tEJlOIv9S24lY1I4Sxxf0q50ozi9yNJbe8E/6I6zlX1zi2tTI30ICg==\n";

}  // namespace tarn::testkeys
