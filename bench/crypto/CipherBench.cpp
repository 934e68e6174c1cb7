// Our Blowfish and MD5. Each benchmark has an OpenSSL twin of the same name with the suffix _OpenSSL.
#include "CipherBench.h"

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "crypto/Blowfish.h"
#include "crypto/MD5.h"

using namespace cipherbench;

namespace {

const std::vector<unsigned char> kKey(kKeyBytes, 0xA5);

// The schedule is built once, outside the loop, so only the in-place encryption of 16 KiB is
// timed; each pass enciphers the previous pass's output.
void BM_BlowfishCbc16K(benchmark::State &state)
{
    CBlowfish2 bf(kKey.data(), static_cast<int>(kKey.size()));
    std::vector<unsigned char> data(kBulkBytes, 0x3C);
    for (auto _ : state) {
        bf.Encrypt(data.data(), kBulkBytes);
        // Keeps the compiler from discarding the in-place writes to data.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kBulkBytes);
}
BENCHMARK(BM_BlowfishCbc16K);

void BM_BlowfishKeyAndMessage(benchmark::State &state)
{
    std::vector<unsigned char> data(kMessageBytes, 0x3C);
    for (auto _ : state) {
        // The schedule is rebuilt inside the loop, so each item's time covers key setup plus one
        // 64-byte message.
        CBlowfish2 bf(kKey.data(), static_cast<int>(kKey.size()));
        bf.Encrypt(data.data(), kMessageBytes);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlowfishKeyAndMessage);

void BM_MD5Digest(benchmark::State &state)
{
    const std::string text(static_cast<std::size_t>(state.range(0)), 'k');
    MD5 md5;
    // Matches the twin's buffer: eight four-digit groups and seven dashes make 39 characters, plus
    // the terminator.
    char out[40];
    for (auto _ : state) {
        md5.Digest(text.c_str(), out);
        benchmark::DoNotOptimize(out);
    }
    // Counts the input characters, not the widened bytes.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MD5Digest)->Arg(kShortText)->Arg(kLongText);

}  // namespace
