// The hot dsp_ kernels on the dispatched target and on the scalar reference, 480 and 4096 elements;
// log10 and the power function also against the C library's element-by-element loop.
#include "core/dsp_kernels.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

struct operands {
    explicit operands(int n) : a(2 * static_cast<size_t>(n), 0.75f), b(2 * static_cast<size_t>(n), -0.5f), dst(2 * static_cast<size_t>(n), 0.0f) {}
    std::vector<float> a, b, dst;
};

template <void (*Kernel)(const float*, const float*, float*, int)>
void BM_binary(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    operands x(n);
    for (auto _ : state) {
        Kernel(x.a.data(), x.b.data(), x.dst.data(), n);
        benchmark::DoNotOptimize(x.dst.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

template <void (*Kernel)(const float*, float, float*, int)>
void BM_with_constant(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    operands x(n);
    for (auto _ : state) {
        Kernel(x.a.data(), 1e-7f, x.dst.data(), n);
        benchmark::DoNotOptimize(x.dst.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

template <float (*Kernel)(const float*, const float*, int)>
void BM_dot(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    operands x(n);
    for (auto _ : state) benchmark::DoNotOptimize(Kernel(x.a.data(), x.b.data(), n));
    state.SetItemsProcessed(state.iterations() * n);
}

template <void (*Kernel)(const float*, float*, int)>
void BM_unary(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    operands x(n);
    for (auto _ : state) {
        Kernel(x.a.data(), x.dst.data(), n);
        benchmark::DoNotOptimize(x.dst.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void c_library_log10(const float* src, float* dst, int len) {
    for (int i = 0; i < len; ++i) dst[i] = std::log10(src[i]);
}

void c_library_pow(const float* a, const float* b, float* dst, int len) {
    for (int i = 0; i < len; ++i) dst[i] = std::pow(a[i], b[i]);
}

namespace k = dsp_kernels;

} // namespace

BENCHMARK(BM_binary<k::add>)->Name("add/dispatched")->Arg(480)->Arg(4096);
BENCHMARK(BM_binary<k::scalar::add>)->Name("add/scalar")->Arg(480)->Arg(4096);
BENCHMARK(BM_binary<k::mul>)->Name("mul/dispatched")->Arg(480)->Arg(4096);
BENCHMARK(BM_binary<k::scalar::mul>)->Name("mul/scalar")->Arg(480)->Arg(4096);
BENCHMARK(BM_binary<k::mul_complex>)->Name("mul_complex/dispatched")->Arg(480)->Arg(4096);
BENCHMARK(BM_binary<k::scalar::mul_complex>)->Name("mul_complex/scalar")->Arg(480)->Arg(4096);
BENCHMARK(BM_binary<k::add_product_complex>)->Name("add_product_complex/dispatched")->Arg(480)->Arg(4096);
BENCHMARK(BM_binary<k::scalar::add_product_complex>)->Name("add_product_complex/scalar")->Arg(480)->Arg(4096);
BENCHMARK(BM_with_constant<k::scale>)->Name("scale/dispatched")->Arg(480)->Arg(4096);
BENCHMARK(BM_with_constant<k::scalar::scale>)->Name("scale/scalar")->Arg(480)->Arg(4096);
BENCHMARK(BM_with_constant<k::add_product_const>)->Name("add_product_const/dispatched")->Arg(480)->Arg(4096);
BENCHMARK(BM_with_constant<k::scalar::add_product_const>)->Name("add_product_const/scalar")->Arg(480)->Arg(4096);
BENCHMARK(BM_dot<k::dot>)->Name("dot/dispatched")->Arg(254)->Arg(480)->Arg(4096);
BENCHMARK(BM_dot<k::scalar::dot>)->Name("dot/scalar")->Arg(254)->Arg(480)->Arg(4096);
BENCHMARK(BM_unary<k::log10>)->Name("log10/dispatched")->Arg(480)->Arg(4096);
BENCHMARK(BM_unary<k::scalar::log10>)->Name("log10/scalar")->Arg(480)->Arg(4096);
BENCHMARK(BM_unary<c_library_log10>)->Name("log10/c_library")->Arg(480)->Arg(4096);
BENCHMARK(BM_binary<k::pow>)->Name("pow/dispatched")->Arg(480)->Arg(4096);
BENCHMARK(BM_binary<k::scalar::pow>)->Name("pow/scalar")->Arg(480)->Arg(4096);
BENCHMARK(BM_binary<c_library_pow>)->Name("pow/c_library")->Arg(480)->Arg(4096);
BENCHMARK(BM_with_constant<k::pow_base>)->Name("pow_base/dispatched")->Arg(480)->Arg(4096);
BENCHMARK_MAIN();
