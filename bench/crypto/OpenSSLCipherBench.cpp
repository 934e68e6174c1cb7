// OpenSSL's Blowfish and MD5 doing the same work as our benchmarks, through the fastest (low-level) calls.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "CipherBench.h"

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/blowfish.h>
#include <openssl/md5.h>

using namespace cipherbench;

namespace {

const std::vector<unsigned char> kKey(kKeyBytes, 0xA5);
// The chaining start and the salts' contents do not change the speed: any bytes of the same lengths serve.
const unsigned char kIv[8] = {};
const std::string kSalts(31 + 35, 's');

void CbcEncrypt(BF_KEY &schedule, unsigned char *data, int len)
{
    unsigned char iv[8];
    std::copy(kIv, kIv + 8, iv);
    BF_cbc_encrypt(data, data, len, &schedule, iv, BF_ENCRYPT);
}

void BM_BlowfishCbc16K_OpenSSL(benchmark::State &state)
{
    BF_KEY schedule;
    BF_set_key(&schedule, static_cast<int>(kKey.size()), kKey.data());
    std::vector<unsigned char> data(kBulkBytes, 0x3C);
    for (auto _ : state) {
        CbcEncrypt(schedule, data.data(), kBulkBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kBulkBytes);
}
BENCHMARK(BM_BlowfishCbc16K_OpenSSL);

void BM_BlowfishKeyAndMessage_OpenSSL(benchmark::State &state)
{
    std::vector<unsigned char> data(kMessageBytes, 0x3C);
    for (auto _ : state) {
        BF_KEY schedule;
        BF_set_key(&schedule, static_cast<int>(kKey.size()), kKey.data());
        CbcEncrypt(schedule, data.data(), kMessageBytes);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlowfishKeyAndMessage_OpenSSL);

// The key text as Digest makes it: salts, the input widened a piece at a time, the grouped hexadecimal text.
void KeyText(const char *input, char *out)
{
    MD5_CTX ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, kSalts.data(), kSalts.size());
    unsigned char wide[128];
    std::size_t used = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(input); *p != 0; ++p) {
        wide[used++] = *p;
        wide[used++] = 0;
        if (used == sizeof wide) {
            MD5_Update(&ctx, wide, used);
            used = 0;
        }
    }
    MD5_Update(&ctx, wide, used);
    unsigned char d[16];
    MD5_Final(d, &ctx);
    std::snprintf(out, 40, "%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X", d[1], d[0],
                  d[3], d[2], d[5], d[4], d[7], d[6], d[9], d[8], d[11], d[10], d[13], d[12], d[15], d[14]);
}

void BM_MD5Digest_OpenSSL(benchmark::State &state)
{
    const std::string text(static_cast<std::size_t>(state.range(0)), 'k');
    char out[40];
    for (auto _ : state) {
        KeyText(text.c_str(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MD5Digest_OpenSSL)->Arg(kShortText)->Arg(kLongText);

}  // namespace
