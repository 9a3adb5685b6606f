// The main chain's checkpoints: one row per CHUNK_HEADERS headers. Only three rows are
// known offline; the full table drops in here row for row, in the same format. Until
// then, the chunks between rows are verified by hash linkage from the row above them.

#include "wallet/header_network.h"

namespace vorn::wallet {

namespace {
constexpr Checkpoint kMain[] = {
    {0, "bf3ff54138625c56737509f080e7e7f3c55972f0f80e684f8e25d2ad83bedbe2"},
    {1000, "4ec1f9aebc8f7f75d5d05430d1512e38598188d56a8b51510c9e47656c4ffad9"},
    {1242000, "a74d7c0b104eaf76c53a3a31ce51b75bbd8e05b5e84c31f593f505a13d83634c"},
};
}  // namespace

std::span<const Checkpoint> main_checkpoints() { return kMain; }

}  // namespace vorn::wallet
