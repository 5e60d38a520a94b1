// Vector kernels of the network, compiled once per instruction set and dispatched at run time.

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the file named here again for the instruction sets it builds, with
// HWY_NAMESPACE naming a different namespace in each pass. The path therefore has to name this
// very file: after a rename or move it must change too, or the kernels are built from the wrong
// source.
#define HWY_TARGET_INCLUDE "neural/neural_kernels.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include "neural/neural_kernels.h"

// From here to HWY_AFTER_NAMESPACE the functions are compiled with the current target's
// instructions enabled. A CPU without them cannot run that copy, so callers outside reach these
// kernels through the dispatching wrappers at the end.
HWY_BEFORE_NAMESPACE();
namespace neural_kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Accumulates the columns [j, length) that whole vectors of d cover, four vectors at a time, then two,
// then one, so the accumulators stay in registers over the whole row loop and independent additions
// overlap; returns the first column left over. With `picked`, only rows picked[0 .. count) are read.
template <class D>
HWY_INLINE int AccumulateColumns(D d, const float* HWY_RESTRICT rows, int row_stride,
                                 const float* HWY_RESTRICT coefficients, const int* HWY_RESTRICT picked, int count,
                                 int length, int j, float* HWY_RESTRICT acc) {
    const int n = static_cast<int>(hn::Lanes(d));
    // A null `picked` means rows 0 to count - 1 in turn. Otherwise k counts entries of the list,
    // and picked[k] selects both the row and its coefficient, which keeps the two paired. The
    // index is widened to long before it is multiplied by the stride.
    auto row_of = [&](int k) { return rows + static_cast<long>(picked ? picked[k] : k) * row_stride; };
    auto coefficient_of = [&](int k) { return hn::Set(d, coefficients[picked ? picked[k] : k]); };
    // With 8 lanes and length 100 this loop takes columns 0 to 95 in three steps of 32. The four
    // left are too few for one vector, so 96 is returned and the caller's 4-lane pass finishes
    // them.
    for (; j + 4 * n <= length; j += 4 * n) {
        auto a0 = hn::LoadU(d, acc + j);
        auto a1 = hn::LoadU(d, acc + j + n);
        auto a2 = hn::LoadU(d, acc + j + 2 * n);
        auto a3 = hn::LoadU(d, acc + j + 3 * n);
        for (int k = 0; k < count; ++k) {
            const float* row = row_of(k) + j;
            const auto c = coefficient_of(k);
            // The product and the sum are two operations, not one MulAdd, which asks for the same
            // two roundings as the scalar loops and as targets that have no fused instruction.
            // Switching one place to MulAdd would make results depend on the column or the CPU.
            a0 = hn::Add(a0, hn::Mul(hn::LoadU(d, row), c));
            a1 = hn::Add(a1, hn::Mul(hn::LoadU(d, row + n), c));
            a2 = hn::Add(a2, hn::Mul(hn::LoadU(d, row + 2 * n), c));
            a3 = hn::Add(a3, hn::Mul(hn::LoadU(d, row + 3 * n), c));
        }
        hn::StoreU(a0, d, acc + j);
        hn::StoreU(a1, d, acc + j + n);
        hn::StoreU(a2, d, acc + j + 2 * n);
        hn::StoreU(a3, d, acc + j + 3 * n);
    }
    // Fewer than 4 * n columns are left here, so a single test is enough. With 3 * n left, this
    // step takes two vectors and the next one takes the third.
    if (j + 2 * n <= length) {
        auto a0 = hn::LoadU(d, acc + j);
        auto a1 = hn::LoadU(d, acc + j + n);
        for (int k = 0; k < count; ++k) {
            const float* row = row_of(k) + j;
            const auto c = coefficient_of(k);
            a0 = hn::Add(a0, hn::Mul(hn::LoadU(d, row), c));
            a1 = hn::Add(a1, hn::Mul(hn::LoadU(d, row + n), c));
        }
        hn::StoreU(a0, d, acc + j);
        hn::StoreU(a1, d, acc + j + n);
        j += 2 * n;
    }
    if (j + n <= length) {
        auto a0 = hn::LoadU(d, acc + j);
        for (int k = 0; k < count; ++k) a0 = hn::Add(a0, hn::Mul(hn::LoadU(d, row_of(k) + j), coefficient_of(k)));
        hn::StoreU(a0, d, acc + j);
        j += n;
    }
    return j;
}

// Several coefficient sets over the same rows: a tile of kOutputs output rows by kVectors vectors of
// columns stays in registers over the whole row loop, so each row load serves kOutputs sums and each
// broadcast weight kVectors of them. Every output element still adds its products in row order.
// Rows are found by stride, or with kIndexed through the job's offset table.
template <int kOutputs, int kVectors, bool kIndexed, class D>
HWY_INLINE void CombineTile(D d, const combine_job& job, int first, int j) {
    const int n = static_cast<int>(hn::Lanes(d));
    // `first` moves the weights and the output to the tile's first output row. The column j moves
    // the output and the input rows but not the weights, because one weight per output and input
    // row serves the whole row.
    const float* HWY_RESTRICT weights = job.weights + static_cast<long>(first) * job.weight_stride;
    float* HWY_RESTRICT out = job.out + static_cast<long>(first) * job.out_stride + j;
    const int weight_stride = job.weight_stride, out_stride = job.out_stride;
    hn::Vec<D> acc[kOutputs][kVectors];
#pragma GCC unroll 8
    for (int o = 0; o < kOutputs; ++o) {
#pragma GCC unroll 4
        for (int v = 0; v < kVectors; ++v) {
            // With from_zero the old contents of the output are not read, so it may be
            // uninitialised. Without it the products are added to what is already there.
            acc[o][v] = job.from_zero ? hn::Zero(d) : hn::LoadU(d, out + o * out_stride + v * n);
        }
    }
    // An indexed job has no row base (null): offset it only when rows are found by stride.
    const float* HWY_RESTRICT rows = kIndexed ? nullptr : job.rows + j;
    const float* const* HWY_RESTRICT pointers = job.row_pointers;
    for (int i = 0; i < job.count; ++i) {
        // Indexed rows may lie anywhere in memory: the table holds the address of column 0 of row
        // i, so j is added here. Strided rows already had j added to their base above.
        const float* row = kIndexed ? pointers[i] + j : rows + static_cast<long>(i) * job.row_stride;
        hn::Vec<D> r[kVectors];
#pragma GCC unroll 4
        for (int v = 0; v < kVectors; ++v) r[v] = hn::LoadU(d, row + v * n);
#pragma GCC unroll 8
        for (int o = 0; o < kOutputs; ++o) {
            // Weight i of output o belongs to input row i. The weights are thus one row per
            // output, weight_stride apart, with at least `count` values in each.
            const auto c = hn::Set(d, weights[o * weight_stride + i]);
#pragma GCC unroll 4
            for (int v = 0; v < kVectors; ++v) acc[o][v] = hn::Add(acc[o][v], hn::Mul(r[v], c));
        }
    }
    // A non-null scale asks for normalisation in the same pass, while the sums are still in
    // registers. mean and shift are then read as well, so the three arrays go together, with one
    // value per output. They are indexed with first + o because, unlike the weights, their base
    // was not moved to the tile.
    if (job.scale != nullptr) {
        const auto zero = hn::Zero(d);
#pragma GCC unroll 8
        for (int o = 0; o < kOutputs; ++o) {
            const auto m = hn::Set(d, job.mean[first + o]), s = hn::Set(d, job.scale[first + o]);
            const auto b = hn::Set(d, job.shift[first + o]);
#pragma GCC unroll 4
            for (int v = 0; v < kVectors; ++v) {
                auto x = hn::Add(hn::Mul(hn::Sub(acc[o][v], m), s), b);
                // The comparison has the same outcome as the scalar tail's `a < 0.0f`: a NaN
                // compares false and passes through, where a Max operation could treat it
                // differently from one target to another.
                if (job.rectify) x = hn::IfThenElse(hn::Lt(x, zero), zero, x);
                acc[o][v] = x;
            }
        }
    }
#pragma GCC unroll 8
    for (int o = 0; o < kOutputs; ++o) {
#pragma GCC unroll 4
        for (int v = 0; v < kVectors; ++v) hn::StoreU(acc[o][v], d, out + o * out_stride + v * n);
    }
}

// All outputs over the columns [j, j + kVectors * lanes): tiles of kWide outputs, then 4, then 1.
template <int kWide, int kVectors, bool kIndexed, class D>
HWY_INLINE void CombineBlock(D d, const combine_job& job, int j) {
    int o = 0;
    // With 14 outputs and kWide = 8 the tiles cover 8, 4, 1 and 1 outputs; with kWide = 4 they
    // cover 4, 4, 4, 1 and 1. The tile height affects speed but not the result, since each output
    // keeps its own sums.
    for (; o + kWide <= job.outputs; o += kWide) CombineTile<kWide, kVectors, kIndexed>(d, job, o, j);
    if constexpr (kWide > 4) {
        for (; o + 4 <= job.outputs; o += 4) CombineTile<4, kVectors, kIndexed>(d, job, o, j);
    }
    for (; o < job.outputs; ++o) CombineTile<1, kVectors, kIndexed>(d, job, o, j);
}

// With 32 vector registers a tile of 8 outputs by 2 vectors (16 accumulators) fits; with 16, 4 by 2.
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
constexpr int kCombineOutputs = 8;
#else
constexpr int kCombineOutputs = 4;
#endif

template <bool kIndexed, class D>
HWY_INLINE int CombineColumns(D d, const combine_job& job, int length, int j) {
    const int n = static_cast<int>(hn::Lanes(d));
    // Three vectors by eight outputs need 24 accumulators, 3 row registers and 1 for the weight,
    // 28 of the 32 available. The 4-output setting starts at two vectors, with 8 + 2 + 1 = 11
    // registers out of 16.
    if constexpr (kCombineOutputs == 8) {
        for (; j + 3 * n <= length; j += 3 * n) CombineBlock<kCombineOutputs, 3, kIndexed>(d, job, j);
    }
    for (; j + 2 * n <= length; j += 2 * n) CombineBlock<kCombineOutputs, 2, kIndexed>(d, job, j);
    for (; j + n <= length; j += n) CombineBlock<kCombineOutputs, 1, kIndexed>(d, job, j);
    return j;
}

template <bool kIndexed>
HWY_INLINE void CombineAll(const combine_job& job, int length) {
    // Each pass continues at the column where the one before stopped, with narrower vectors. On a
    // 16-lane target a length of 30 is covered as 0 to 15, 16 to 23 and 24 to 27, and the scalar
    // loop takes 28 and 29. Where the widest vector has 4 lanes, the later passes find nothing
    // left to do.
    int j = CombineColumns<kIndexed>(hn::ScalableTag<float>(), job, length, 0);
    j = CombineColumns<kIndexed>(hn::CappedTag<float, 8>(), job, length, j);
    j = CombineColumns<kIndexed>(hn::CappedTag<float, 4>(), job, length, j);
    // The last columns repeat the tile's arithmetic one value at a time: same row order, same
    // normalisation, same clamp. A change to the formula in CombineTile has to be made here too,
    // or the last few columns of a row would differ from the others. Here o counts from the job's
    // first output, so mean, scale and shift need no offset.
    for (; j < length; ++j) {
        for (int o = 0; o < job.outputs; ++o) {
            float* out = job.out + static_cast<long>(o) * job.out_stride + j;
            float a = job.from_zero ? 0.0f : *out;
            for (int i = 0; i < job.count; ++i) {
                const float* row = kIndexed ? job.row_pointers[i] : job.rows + static_cast<long>(i) * job.row_stride;
                a = a + row[j] * job.weights[static_cast<long>(o) * job.weight_stride + i];
            }
            if (job.scale != nullptr) {
                a = (a - job.mean[o]) * job.scale[o] + job.shift[o];
                if (job.rectify && a < 0.0f) a = 0.0f;
            }
            *out = a;
        }
    }
}

void Combine(const combine_job& job, int length) {
    // A non-null pointer table takes precedence over rows and row_stride. The choice is made once
    // here and passed on as a template argument, so the inner loops carry no test for it.
    if (job.row_pointers != nullptr) {
        CombineAll<true>(job, length);
    } else {
        CombineAll<false>(job, length);
    }
}

// Shared body of AccumulateRows and AccumulateNonzeroRows: adds coefficient times row to acc, for
// the listed rows or, with a null list, for the first `count` rows. acc is read and updated, so
// the caller sets its starting values.
void AccumulatePicked(const float* HWY_RESTRICT rows, int row_stride, const float* HWY_RESTRICT coefficients,
                      const int* HWY_RESTRICT picked, int count, int length, float* HWY_RESTRICT acc) {
    int j = AccumulateColumns(hn::ScalableTag<float>(), rows, row_stride, coefficients, picked, count, length, 0, acc);
    j = AccumulateColumns(hn::CappedTag<float, 8>(), rows, row_stride, coefficients, picked, count, length, j, acc);
    j = AccumulateColumns(hn::CappedTag<float, 4>(), rows, row_stride, coefficients, picked, count, length, j, acc);
    for (; j < length; ++j) {
        float a = acc[j];
        for (int k = 0; k < count; ++k) {
            const int i = picked ? picked[k] : k;
            // The coefficient is looked up by row number i, not by list position k, because the
            // list compacts the row numbers but leaves the coefficients where they were.
            a = a + coefficients[i] * rows[static_cast<long>(i) * row_stride + j];
        }
        acc[j] = a;
    }
}

void AccumulateRows(const float* HWY_RESTRICT rows, int row_stride, const float* HWY_RESTRICT coefficients,
                    int count, int length, float* HWY_RESTRICT acc) {
    AccumulatePicked(rows, row_stride, coefficients, nullptr, count, length, acc);
}

void AccumulateNonzeroRows(const float* HWY_RESTRICT rows, int row_stride, const float* HWY_RESTRICT coefficients,
                           int count, int length, float* HWY_RESTRICT acc, int* HWY_RESTRICT picked) {
    // Branch-free gathering of the rows to read: a ReLU output is zero in about half its places.
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        // The index is written first and kept only if the count then advances; otherwise the next
        // turn overwrites it. Coefficients {0, 2, 0, 5} leave picked = {1, 3} and kept = 2. kept
        // is at most i at the time of the write, so `picked` needs room for `count` entries, even
        // when few are kept.
        picked[kept] = i;
        kept += coefficients[i] != 0.0f;
    }
    // Leaving out a row with a zero coefficient changes no sum as long as the row is finite; an
    // infinity or NaN in it would have spread through the full sum. If no coefficient is nonzero,
    // acc stays as it was.
    AccumulatePicked(rows, row_stride, coefficients, picked, kept, length, acc);
}

// The fixed reduction tree of the partial sums: p[l] += p[l + w] for w = 8, 4, 2, 1. First across the
// vectors that hold the 16 partials (vector k covers partials k*n .. k*n + n-1), then by halving the
// last vector; every target therefore adds the same pairs in the same order.
template <class D>
HWY_INLINE float ReduceLanes(D d, hn::Vec<D> v) {
#if HWY_TARGET == HWY_SCALAR
    (void)d;
    // Vectors of this target have one lane, so there is nothing to halve and the lane is the sum.
    return hn::GetLane(v);
#else
    if constexpr (hn::MaxLanes(d) == 1) {
        return hn::GetLane(v);
    } else {
        const hn::Half<D> dh;
        // Four lanes {a, b, c, d} become {a + c, b + d} and then (a + c) + (b + d), the order of
        // the reference loop for w = 2 and w = 1. A library horizontal sum could pair the lanes
        // differently and change the last bits.
        return ReduceLanes(dh, hn::Add(hn::LowerHalf(dh, v), hn::UpperHalf(dh, v)));
    }
#endif
}

template <class D, class V>
HWY_INLINE float ReducePartials(D d, V* acc, int vectors) {
    // With 16 partials in four 4-lane vectors, the first round adds vectors 2 and 3 to 0 and 1 (w
    // = 8), the second adds vector 1 to 0 (w = 4), and ReduceLanes does the rest. With two 8-lane
    // vectors there is one round. The number of vectors has to be a power of two, and acc is
    // overwritten.
    for (int count = vectors; count > 1; count /= 2) {
        for (int k = 0; k < count / 2; ++k) acc[k] = hn::Add(acc[k], acc[k + count / 2]);
    }
    return ReduceLanes(d, acc[0]);
}

// y_k = matrix times x_k for kInputs vectors in one pass over the matrix: each loaded row serves every
// input, whose dot products keep their own partial sums.
template <int kInputs>
HWY_INLINE void MatrixVectors(const float* HWY_RESTRICT matrix, int rows, int cols, int row_stride,
                              const float* const* xs, float* const* ys) {
    const hn::CappedTag<float, dot_partials> d;
    // The maximum lane count is a compile-time constant, as array sizes and template choices need.
    // The test below makes sure that the lane count at run time equals it before vectors are used.
    constexpr int n = static_cast<int>(hn::MaxLanes(d));
    constexpr int vectors = dot_partials / n;  // vectors that hold one set of partial sums
    // Rows sharing each load of x, as many as the accumulators let stay in registers.
    constexpr int kRowBlock = kInputs == 1 ? (vectors == 1 ? 8 : 4) : (vectors == 1 ? 8 : vectors == 2 ? 2 : 1);
    // The vector path needs whole groups of dot_partials columns. With 16 partials, 64 columns
    // qualify, while 40 go to the reference, which keeps the same partial sums and reduces them in
    // the same order.
    if (n < 4 || cols % dot_partials != 0 || static_cast<int>(hn::Lanes(d)) != n) {
        for (int k = 0; k < kInputs; ++k) matrix_vector_reference(matrix, rows, cols, row_stride, xs[k], ys[k]);
        return;
    }
    using V = hn::Vec<decltype(d)>;
    // The last block may be short: 10 rows in blocks of 4 start at 0, 4 and 8, and the last has
    // block = 2.
    for (int i = 0; i < rows; i += kRowBlock) {
        const int block = rows - i < kRowBlock ? rows - i : kRowBlock;
        // Fully unrolled so that the accumulators stay in registers.
        V acc[kRowBlock][kInputs][vectors];
        const float* row[kRowBlock];
#pragma GCC unroll 8
        for (int r = 0; r < kRowBlock; ++r) {
#pragma GCC unroll 2
            for (int k = 0; k < kInputs; ++k) {
#pragma GCC unroll 4
                for (int v = 0; v < vectors; ++v) acc[r][k][v] = hn::Zero(d);
            }
            // In a short block the spare slots point at the block's first row, so the unrolled
            // loops can run at full height without reading past the matrix. With 10 rows and i = 8
            // the slots read rows 8, 9, 8 and 8, and the two extra sums are dropped when the
            // results are stored.
            row[r] = matrix + static_cast<long>(i + (r < block ? r : 0)) * row_stride;
        }
        // The matrices are read once per hop, from the outer caches: fetch the next block of rows
        // while this one is summed.
        const float* next = matrix + static_cast<long>(i + kRowBlock) * row_stride;
        // Prefetching is done only when the next block is complete. With 10 rows in blocks of 4 it
        // happens at i = 0, since 8 <= 10, and not at i = 4, since 12 > 10.
        const bool prefetch = i + 2 * kRowBlock <= rows;
        for (int j = 0; j < cols; j += dot_partials) {
            if (prefetch) {
#pragma GCC unroll 8
                // The column loop advances by 16 floats, 64 bytes, so there is one prefetch per
                // row for each usual cache line.
                for (int r = 0; r < kRowBlock; ++r) __builtin_prefetch(next + r * row_stride + j);
            }
#pragma GCC unroll 4
            for (int v = 0; v < vectors; ++v) {
                V xv[kInputs];
#pragma GCC unroll 2
                for (int k = 0; k < kInputs; ++k) xv[k] = hn::LoadU(d, xs[k] + j + v * n);
#pragma GCC unroll 8
                for (int r = 0; r < kRowBlock; ++r) {
                    const auto m = hn::LoadU(d, row[r] + j + v * n);
#pragma GCC unroll 2
                    // Lane l of vector v collects the columns whose remainder modulo dot_partials
                    // is v * n + l, the same partial that the reference finds with j %
                    // dot_partials. This is what keeps the sums independent of the vector width.
                    for (int k = 0; k < kInputs; ++k) acc[r][k][v] = hn::Add(acc[r][k][v], hn::Mul(m, xv[k]));
                }
            }
        }
#pragma GCC unroll 2
        for (int k = 0; k < kInputs; ++k) {
            float sums[kRowBlock];
#pragma GCC unroll 8
            for (int r = 0; r < kRowBlock; ++r) sums[r] = ReducePartials(d, acc[r][k], vectors);
            // Only the first `block` sums are stored, so nothing is written beyond ys[k][rows -
            // 1].
            for (int r = 0; r < block; ++r) ys[k][i + r] = sums[r];
        }
    }
}

void MatrixVector(const float* HWY_RESTRICT matrix, int rows, int cols, int row_stride,
                  const float* HWY_RESTRICT x, float* HWY_RESTRICT y) {
    const float* xs[1] = {x};
    float* ys[1] = {y};
    MatrixVectors<1>(matrix, rows, cols, row_stride, xs, ys);
}

// Gives each input the same sums as a MatrixVector call of its own. The two forms may use
// different row blocks, but a block only decides which rows are read together, not the order of
// additions within a row.
void MatrixVectorPair(const float* HWY_RESTRICT matrix, int rows, int cols, int row_stride, const float* x_a,
                      const float* x_b, float* y_a, float* y_b) {
    const float* xs[2] = {x_a, x_b};
    float* ys[2] = {y_a, y_b};
    MatrixVectors<2>(matrix, rows, cols, row_stride, xs, ys);
}

// convolve_rows over the columns [j, out_cols) that whole vectors of d cover; returns the first
// column left over. Stride 2 reads the even and odd samples of a row with one deinterleaving load.
template <class D>
HWY_INLINE int ConvolveColumns(D d, const float* HWY_RESTRICT input, int channel_stride, int row_stride, int rows,
                               const float* HWY_RESTRICT weights, int kernel_cols, int channels, int stride,
                               int out_cols, int j, float* HWY_RESTRICT out, bool from_zero) {
    const int n = static_cast<int>(hn::Lanes(d));
    for (; j + n <= out_cols; j += n) {
        auto o = from_zero ? hn::Zero(d) : hn::LoadU(d, out + j);
        // The weights are read straight through, by channel, then kernel row, then kernel column,
        // and start again for every vector of output columns. The pointer advances in the
        // innermost loop, so the loop order is part of the weight layout.
        const float* w = weights;
        for (int i = 0; i < channels; ++i) {
            // Each channel is summed on its own and then added to the output, as in
            // convolve_rows_reference. Adding the products directly to `o` would change the order
            // of rounding.
            auto sum = hn::Zero(d);
            for (int r = 0; r < rows; ++r) {
                const float* row = input + i * channel_stride + r * row_stride + j * stride;
                for (int c = 0; c < kernel_cols; ++c, ++w) {
                    hn::Vec<D> v;
                    if (stride == 1) {
                        v = hn::LoadU(d, row + c);
                    } else {
                        hn::Vec<D> even, odd;
                        // Output lane x needs row[2 * x + c]. Taps 0 and 1 are the even and odd
                        // halves of the pairs at row, and tap 2 is the even half of the pairs at
                        // row + 2. An even tap also loads the odd sample after its last one: with
                        // 4 lanes and c = 2, row[2] to row[9] are loaded and 2, 4, 6 and 8 used,
                        // so that extra value has to be readable.
                        hn::LoadInterleaved2(d, row + (c & ~1), even, odd);
                        v = (c & 1) ? odd : even;
                    }
                    sum = hn::Add(sum, hn::Mul(hn::Set(d, *w), v));
                }
            }
            o = hn::Add(o, sum);
        }
        hn::StoreU(o, d, out + j);
    }
    return j;
}

HWY_INLINE void ConvolveRows(const float* HWY_RESTRICT input, int channel_stride, int row_stride, int rows,
                             const float* HWY_RESTRICT weights, int kernel_cols, int channels, int stride,
                             int out_cols, float* HWY_RESTRICT out, bool from_zero) {
    int j = 0;
    // Other strides have no vector form here: j stays 0 and the reference computes the whole row.
    if (stride == 1 || stride == 2) {
        j = ConvolveColumns(hn::ScalableTag<float>(), input, channel_stride, row_stride, rows, weights, kernel_cols,
                            channels, stride, out_cols, j, out, from_zero);
        j = ConvolveColumns(hn::CappedTag<float, 8>(), input, channel_stride, row_stride, rows, weights, kernel_cols,
                            channels, stride, out_cols, j, out, from_zero);
        j = ConvolveColumns(hn::CappedTag<float, 4>(), input, channel_stride, row_stride, rows, weights, kernel_cols,
                            channels, stride, out_cols, j, out, from_zero);
    }
    if (j < out_cols) {
        if (from_zero) {
            // convolve_rows_reference adds to what it finds in the output, so the columns it will
            // compute are cleared first. Those before j were already overwritten by the vector
            // passes.
            for (int x = j; x < out_cols; ++x) out[x] = 0.0f;
        }
        // Output column j begins at input sample j * stride, so both pointers move forward and the
        // count shrinks by j.
        convolve_rows_reference(input + j * stride, channel_stride, row_stride, rows, weights, kernel_cols, channels,
                                stride, out_cols - j, out + j);
    }
}

// One input channel per group with a kRows x kCols kernel: the kernel's input vectors of a column
// block are loaded once and serve every output channel of the group. Returns the first column left.
template <int kRows, int kCols, class D>
HWY_INLINE int ConvolveSharedColumns(D d, const float* HWY_RESTRICT input, int row_stride,
                                     const float* HWY_RESTRICT weights, int stride, int out_cols, int outputs,
                                     int j, float* HWY_RESTRICT out, bool from_zero) {
    constexpr int kTaps = kRows * kCols;
    const int n = static_cast<int>(hn::Lanes(d));
    for (; j + n <= out_cols; j += n) {
        hn::Vec<D> v[kTaps];
#pragma GCC unroll 3
        for (int r = 0; r < kRows; ++r) {
            const float* row = input + r * row_stride + j * stride;
#pragma GCC unroll 3
            for (int c = 0; c < kCols; ++c) {
                if (stride == 1) {
                    v[r * kCols + c] = hn::LoadU(d, row + c);
                } else {
                    hn::Vec<D> even, odd;
                    hn::LoadInterleaved2(d, row + (c & ~1), even, odd);
                    v[r * kCols + c] = (c & 1) ? odd : even;
                }
            }
        }
        for (int co = 0; co < outputs; ++co) {
            // The kernels of a group's outputs follow one another, kTaps weights apart, in
            // row-then-column order, which is also the order of v. The taps are therefore added in
            // the same order as in the reference.
            const float* w = weights + co * kTaps;
            auto sum = hn::Zero(d);
#pragma GCC unroll 9
            for (int t = 0; t < kTaps; ++t) sum = hn::Add(sum, hn::Mul(hn::Set(d, w[t]), v[t]));
            float* o = out + static_cast<long>(co) * out_cols + j;
            // Output channels are packed out_cols apart. With from_zero the earlier contents are
            // ignored; otherwise this sum is added to them.
            hn::StoreU(hn::Add(from_zero ? hn::Zero(d) : hn::LoadU(d, o), sum), d, o);
        }
    }
    return j;
}

template <int kRows, int kCols>
HWY_INLINE void ConvolveShared(const float* HWY_RESTRICT input, int row_stride, const float* HWY_RESTRICT weights,
                               int stride, int out_cols, int outputs, float* HWY_RESTRICT out, bool from_zero) {
    int j = ConvolveSharedColumns<kRows, kCols>(hn::ScalableTag<float>(), input, row_stride, weights, stride, out_cols,
                                                outputs, 0, out, from_zero);
    j = ConvolveSharedColumns<kRows, kCols>(hn::CappedTag<float, 8>(), input, row_stride, weights, stride, out_cols,
                                            outputs, j, out, from_zero);
    j = ConvolveSharedColumns<kRows, kCols>(hn::CappedTag<float, 4>(), input, row_stride, weights, stride, out_cols,
                                            outputs, j, out, from_zero);
    if (j < out_cols) {
        for (int co = 0; co < outputs; ++co) {
            if (from_zero) {
                for (int x = j; x < out_cols; ++x) out[static_cast<long>(co) * out_cols + x] = 0.0f;
            }
            // The reference is called for one channel, so its channel stride is multiplied by
            // index 0 and can be passed as 0. As in ConvolveRows, the columns are cleared first
            // when from_zero is set.
            convolve_rows_reference(input + j * stride, 0, row_stride, kRows, weights + co * kRows * kCols, kCols, 1,
                                    stride, out_cols - j, out + static_cast<long>(co) * out_cols + j);
        }
    }
}

void ConvolveLayer(const float* HWY_RESTRICT input, int channel_stride, int row_stride, int rows,
                   const float* HWY_RESTRICT weights, int kernel_cols, int in_per_group, int stride, int out_cols,
                   int outputs, int out_per_group, float* HWY_RESTRICT out, bool from_zero) {
    const int kernel_size = rows * kernel_cols;
    // The shared form applies when a group has one input channel, the stride is 1 or 2 and the
    // kernel is 1 x 1, 1 x 3 or 3 x 3. It pays most when one input feeds many outputs, since the
    // input vectors are then loaded once for the whole group. Other shapes, such as 3 x 1, use the
    // general loop below.
    const bool shared = in_per_group == 1 && (stride == 1 || stride == 2) &&
                        ((rows == 1 && kernel_cols == 3) || (rows == 3 && kernel_cols == 3) ||
                         (rows == 1 && kernel_cols == 1));
    if (shared) {
        // The number of outputs has to be a multiple of out_per_group, because the division drops
        // a remainder. Group g reads input channel g and writes out_per_group consecutive output
        // channels.
        for (int g = 0; g < outputs / out_per_group; ++g) {
            const float* in = input + static_cast<long>(g) * channel_stride;
            const float* w = weights + static_cast<long>(g) * out_per_group * kernel_size;
            float* o = out + static_cast<long>(g) * out_per_group * out_cols;
            // The condition for `shared` admits three shapes, so these tests identify them fully:
            // size 1 is 1 x 1, one row is 1 x 3, and what is left is 3 x 3. A shape added to the
            // condition needs a branch here, or it would run as 3 x 3.
            if (kernel_size == 1) {
                ConvolveShared<1, 1>(in, row_stride, w, stride, out_cols, out_per_group, o, from_zero);
            } else if (rows == 1) {
                ConvolveShared<1, 3>(in, row_stride, w, stride, out_cols, out_per_group, o, from_zero);
            } else {
                ConvolveShared<3, 3>(in, row_stride, w, stride, out_cols, out_per_group, o, from_zero);
            }
        }
        return;
    }
    for (int co = 0; co < outputs; ++co) {
        // The integer division gives the group of output co. With in_per_group = 2 and
        // out_per_group = 4, output 5 is in group 1 and reads input channels 2 and 3, with weights
        // starting at 5 * 2 * kernel_size.
        ConvolveRows(input + static_cast<long>(co / out_per_group) * in_per_group * channel_stride, channel_stride,
                     row_stride, rows, weights + static_cast<long>(co) * in_per_group * kernel_size, kernel_cols,
                     in_per_group, stride, out_cols, out + static_cast<long>(co) * out_cols, from_zero);
    }
}

// Doubles a line with a 3-tap kernel: output 2k is w[1] * x[k], and output 2k + 1 is w[2] * x[k] +
// w[0] * x[k + 1]. For x = {1, 2} and w = {1, 10, 100} the result is 10, 102, 20, 200, with a zero
// taken after the last sample.
template <class D>
HWY_INLINE int UpsampleColumns(D d, const float* HWY_RESTRICT line, int length, const float* HWY_RESTRICT w, int k,
                               float* HWY_RESTRICT out) {
    const int n = static_cast<int>(hn::Lanes(d));
    const auto w0 = hn::Set(d, w[0]), w1 = hn::Set(d, w[1]), w2 = hn::Set(d, w[2]), zero = hn::Zero(d);
    for (; k + n <= length; k += n) {
        // `next` is the same line one sample later, so the last vector reads line[length]. The
        // line has to hold length + 1 values.
        const auto x = hn::LoadU(d, line + k), next = hn::LoadU(d, line + k + 1);
        // Adding to zero turns a product of -0 into +0, as the `0.0f +` of the scalar loops does,
        // so even the sign of a zero agrees.
        const auto even = hn::Add(zero, hn::Mul(w1, x));
        const auto odd = hn::Add(hn::Add(zero, hn::Mul(w2, x)), hn::Mul(w0, next));
        hn::StoreInterleaved2(even, odd, d, out + 2 * k);
    }
    return k;
}

void UpsampleLines(const float* HWY_RESTRICT input, int length, int channels, const float* HWY_RESTRICT weights,
                   float* HWY_RESTRICT line, float* HWY_RESTRICT output) {
    for (int ch = 0; ch < channels; ++ch) {
        const float* x = input + ch * length;
        const float* w = weights + 3 * ch;
        float* out = output + 2 * ch * length;
        // The channels lie next to each other in the input, so the value after a channel's last
        // sample belongs to the next channel. The copy lets a zero stand there instead, without
        // changing the input; `line` is reused for each channel.
        for (int k = 0; k < length; ++k) line[k] = x[k];
        line[length] = 0.0f;
        int k = UpsampleColumns(hn::ScalableTag<float>(), line, length, w, 0, out);
        k = UpsampleColumns(hn::CappedTag<float, 8>(), line, length, w, k, out);
        k = UpsampleColumns(hn::CappedTag<float, 4>(), line, length, w, k, out);
        for (; k < length; ++k) {
            out[2 * k] = 0.0f + w[1] * line[k];
            out[2 * k + 1] = (0.0f + w[2] * line[k]) + w[0] * line[k + 1];
        }
    }
}

void ShiftScale(const float* HWY_RESTRICT input, float* output, int channels, int count,
                const float* HWY_RESTRICT mean, const float* HWY_RESTRICT scale, const float* HWY_RESTRICT shift,
                bool rectify) {
    const hn::ScalableTag<float> d;
    const int n = static_cast<int>(hn::Lanes(d));
    const auto zero = hn::Zero(d);
    // Channels are stored one after another, `count` values each, so both pointers advance by
    // `count` while the three parameters change with c.
    for (int c = 0; c < channels; ++c, input += count, output += count) {
        const auto m = hn::Set(d, mean[c]), s = hn::Set(d, scale[c]), b = hn::Set(d, shift[c]);
        int i = 0;
        for (; i + n <= count; i += n) {
            // With mean 3, scale 0.5 and shift 1, an input of 5 becomes (5 - 3) * 0.5 + 1 = 2.
            // With shift -2 it becomes -1, which rectify turns into 0. This is the same formula
            // that CombineTile applies to its sums.
            auto v = hn::Add(hn::Mul(hn::Sub(hn::LoadU(d, input + i), m), s), b);
            if (rectify) v = hn::IfThenElse(hn::Lt(v, zero), zero, v);
            hn::StoreU(v, d, output + i);
        }
        for (; i < count; ++i) {
            const float v = (input[i] - mean[c]) * scale[c] + shift[c];
            output[i] = rectify && v < 0.0f ? 0.0f : v;
        }
    }
}

// combine_sub_spectra over the bins [k, count) that whole vectors of d cover; the vectors never
// straddle a sub-transform period because their width divides it and k starts at a multiple of it.
// Returns the first bin left over.
template <bool kReal, class D>
HWY_INLINE int SubSpectraColumns(D d, const float* HWY_RESTRICT twiddle_re, const float* HWY_RESTRICT twiddle_im,
                                 int twiddle_stride, const float* HWY_RESTRICT spectra, int subs, int size, int count,
                                 int k, float scale, const float* HWY_RESTRICT window, float* HWY_RESTRICT out) {
    const int n = static_cast<int>(hn::Lanes(d));
    for (; k + n <= count; k += n) {
        // The sub-transforms repeat with period `size`, while the twiddles are stored for the full
        // index k. With size = 32, bin 40 uses bin 8 of each sub-transform and column 40 of the
        // twiddle tables.
        const int m = k % size;
        auto sum_re = hn::Zero(d), sum_im = hn::Zero(d);
        for (int p = 0; p < subs; ++p) {
            const auto tr = hn::LoadU(d, twiddle_re + static_cast<long>(p) * twiddle_stride + k);
            const auto ti = hn::LoadU(d, twiddle_im + static_cast<long>(p) * twiddle_stride + k);
            hn::Vec<D> sr, si;
            // The spectra hold (re, im) pairs, hence the factor 2; the load separates them into a
            // vector of real and one of imaginary parts.
            hn::LoadInterleaved2(d, spectra + 2 * (p * size + m), sr, si);
            sum_re = hn::Add(sum_re, hn::Sub(hn::Mul(tr, sr), hn::Mul(ti, si)));
            // The real part of twiddle times bin is tr * sr - ti * si and the imaginary part is tr
            // * si + ti * sr. The real variant leaves the second out, since its output does not
            // use it.
            if constexpr (!kReal) sum_im = hn::Add(sum_im, hn::Add(hn::Mul(tr, si), hn::Mul(ti, sr)));
        }
        if constexpr (kReal) {
            // The real variant writes one windowed value per bin and does not use `scale`. The
            // complex one writes scaled (re, im) pairs, 2 * count floats in all, and does not
            // touch `window`.
            hn::StoreU(hn::Mul(sum_re, hn::LoadU(d, window + k)), d, out + k);
        } else {
            const auto s = hn::Set(d, scale);
            hn::StoreInterleaved2(hn::Mul(sum_re, s), hn::Mul(sum_im, s), d, out + 2 * k);
        }
    }
    return k;
}

template <bool kReal>
HWY_INLINE void SubSpectra(const float* HWY_RESTRICT twiddle_re, const float* HWY_RESTRICT twiddle_im,
                           int twiddle_stride, const float* HWY_RESTRICT spectra, int subs, int size, int count,
                           float scale, const float* HWY_RESTRICT window, float* HWY_RESTRICT out) {
    // The widths go down in order, so each pass starts at a multiple of its own width. The cap of
    // 16 lanes bounds what `size` must be divisible by. For count = 241, 16-lane vectors cover
    // bins 0 to 239 and the one-lane pass computes bin 240.
    int k = SubSpectraColumns<kReal>(hn::CappedTag<float, 16>(), twiddle_re, twiddle_im, twiddle_stride, spectra,
                                     subs, size, count, 0, scale, window, out);
    k = SubSpectraColumns<kReal>(hn::CappedTag<float, 8>(), twiddle_re, twiddle_im, twiddle_stride, spectra, subs,
                                 size, count, k, scale, window, out);
    k = SubSpectraColumns<kReal>(hn::CappedTag<float, 4>(), twiddle_re, twiddle_im, twiddle_stride, spectra, subs,
                                 size, count, k, scale, window, out);
    // One-lane vectors for the rest, so that no compiler contracts the tail's products and sums.
    SubSpectraColumns<kReal>(hn::CappedTag<float, 1>(), twiddle_re, twiddle_im, twiddle_stride, spectra, subs, size,
                             count, k, scale, window, out);
}

void CombineSubSpectra(const float* HWY_RESTRICT twiddle_re, const float* HWY_RESTRICT twiddle_im, int twiddle_stride,
                       const float* HWY_RESTRICT spectra, int subs, int size, int count, float scale,
                       float* HWY_RESTRICT out) {
    // The window can be null because the complex variant does not read it.
    SubSpectra<false>(twiddle_re, twiddle_im, twiddle_stride, spectra, subs, size, count, scale, nullptr, out);
}

void CombineSubSpectraReal(const float* HWY_RESTRICT twiddle_re, const float* HWY_RESTRICT twiddle_im,
                           int twiddle_stride, const float* HWY_RESTRICT spectra, int subs, int size, int count,
                           const float* HWY_RESTRICT window, float* HWY_RESTRICT out) {
    // The scale of 0 has no effect: the real variant multiplies by the window instead.
    SubSpectra<true>(twiddle_re, twiddle_im, twiddle_stride, spectra, subs, size, count, 0.0f, window, out);
}

// 4 x 4 blocks through 128-bit vectors: two rounds of interleaving turn four rows into four columns.
void Transpose(const float* HWY_RESTRICT src, float* HWY_RESTRICT dst, int rows, int cols) {
    int r0 = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::Full128<float> d;
    for (; r0 + 4 <= rows; r0 += 4) {
        int c0 = 0;
        for (; c0 + 4 <= cols; c0 += 4) {
            // src is row-major with `cols` values per row, and dst is row-major with `rows` values
            // per row. The block at row r0, column c0 therefore goes to row c0, column r0 of dst.
            // The two arrays must not overlap.
            const float* s = src + static_cast<long>(r0) * cols + c0;
            const auto a = hn::LoadU(d, s), b = hn::LoadU(d, s + cols);
            const auto c = hn::LoadU(d, s + 2 * cols), e = hn::LoadU(d, s + 3 * cols);
            // From rows a, b, c and e this makes a0 b0 a1 b1 and c0 e0 c1 e1; the upper
            // interleaves do the same for elements 2 and 3.
            const auto ab_low = hn::InterleaveLower(d, a, b), ce_low = hn::InterleaveLower(d, c, e);
            const auto ab_high = hn::InterleaveUpper(d, a, b), ce_high = hn::InterleaveUpper(d, c, e);
            float* t = dst + static_cast<long>(c0) * rows + r0;
            // The Concat functions take the upper half first, so ab is the second argument and the
            // result reads a0 b0 c0 e0, which is column 0. The next three stores give columns 1, 2
            // and 3.
            hn::StoreU(hn::ConcatLowerLower(d, ce_low, ab_low), d, t);
            hn::StoreU(hn::ConcatUpperUpper(d, ce_low, ab_low), d, t + rows);
            hn::StoreU(hn::ConcatLowerLower(d, ce_high, ab_high), d, t + 2 * rows);
            hn::StoreU(hn::ConcatUpperUpper(d, ce_high, ab_high), d, t + 3 * rows);
        }
        // For a 10 x 6 matrix the vector blocks cover rows 0 to 7 of columns 0 to 3. This loop
        // adds columns 4 and 5 of those rows, and the loop after the blocks copies rows 8 and 9.
        for (; c0 < cols; ++c0) {
            for (int r = r0; r < r0 + 4; ++r) dst[c0 * rows + r] = src[r * cols + c0];
        }
    }
#endif
    // On the scalar target r0 is still 0 here, so this loop transposes the whole matrix.
    for (; r0 < rows; ++r0) {
        for (int c = 0; c < cols; ++c) dst[c * rows + r0] = src[r0 * cols + c];
    }
}

const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace neural_kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace neural_kernels {

// HWY_EXPORT builds a table with one pointer per compiled target. It belongs in the HWY_ONCE
// section, which is compiled in a single pass after the targets' versions exist; there the public
// functions are also defined exactly once. A new kernel needs its own HWY_EXPORT before it can be
// dispatched.
HWY_EXPORT(AccumulateRows);
HWY_EXPORT(AccumulateNonzeroRows);
HWY_EXPORT(MatrixVector);
HWY_EXPORT(MatrixVectorPair);

void matrix_vector_pair(const float* matrix, int rows, int cols, int row_stride, const float* x_a, const float* x_b,
                        float* y_a, float* y_b) {
    // The dispatch calls the version for the best compiled target that the running CPU supports.
    HWY_DYNAMIC_DISPATCH(MatrixVectorPair)(matrix, rows, cols, row_stride, x_a, x_b, y_a, y_b);
}
HWY_EXPORT(Combine);

void combine_rows(const float* weights, int weight_stride, int outputs, const float* rows, int row_stride, int count,
                  int length, float* out, int out_stride) {
    // Only the strided form of the job is filled in. The kernel also reads row_pointers,
    // from_zero, scale and rectify, which are left to combine_job's own initial values, so
    // changing those would change this function.
    combine_job job;
    job.weights = weights;
    job.weight_stride = weight_stride;
    job.outputs = outputs;
    job.rows = rows;
    job.row_stride = row_stride;
    job.count = count;
    job.out = out;
    job.out_stride = out_stride;
    HWY_DYNAMIC_DISPATCH(Combine)(job, length);
}

void combine(const combine_job& job, int length) { HWY_DYNAMIC_DISPATCH(Combine)(job, length); }

// Computes one output after another and adds to the values already in `out`. Each element receives
// its products in row order, as in the tiles, so the two forms add in the same sequence.
void combine_rows_reference(const float* weights, int weight_stride, int outputs, const float* rows, int row_stride,
                            int count, int length, float* out, int out_stride) {
    for (int o = 0; o < outputs; ++o) {
        accumulate_rows_reference(rows, row_stride, weights + o * weight_stride, count, length, out + o * out_stride);
    }
}
HWY_EXPORT(ShiftScale);
HWY_EXPORT(TargetName);
HWY_EXPORT(ConvolveLayer);
HWY_EXPORT(UpsampleLines);
HWY_EXPORT(Transpose);

void transpose(const float* src, float* dst, int rows, int cols) {
    HWY_DYNAMIC_DISPATCH(Transpose)(src, dst, rows, cols);
}

void convolve_layer(const float* input, int channel_stride, int row_stride, int rows, const float* weights,
                    int kernel_cols, int in_per_group, int stride, int out_cols, int outputs, int out_per_group,
                    float* out, bool from_zero) {
    HWY_DYNAMIC_DISPATCH(ConvolveLayer)(input, channel_stride, row_stride, rows, weights, kernel_cols, in_per_group,
                                        stride, out_cols, outputs, out_per_group, out, from_zero);
}

// Adds to `out`, one sum per channel. With one channel, kernel {1, 2, 3}, stride 2 and input {1,
// 1, 2, 0, 4}, column 0 gains 1 + 2 + 6 = 9 and column 1 gains 2 + 0 + 12 = 14. A row has to hold
// (out_cols - 1) * stride + kernel_cols samples, here 5.
void convolve_rows_reference(const float* input, int channel_stride, int row_stride, int rows, const float* weights,
                             int kernel_cols, int channels, int stride, int out_cols, float* out) {
    for (int x = 0; x < out_cols; ++x) {
        float o = out[x];
        const float* w = weights;
        for (int i = 0; i < channels; ++i) {
            float sum = 0.0f;
            for (int r = 0; r < rows; ++r) {
                const float* row = input + i * channel_stride + r * row_stride + x * stride;
                for (int c = 0; c < kernel_cols; ++c, ++w) sum = sum + *w * row[c];
            }
            o = o + sum;
        }
        out[x] = o;
    }
}

void upsample_lines(const float* input, int length, int channels, const float* weights, float* line, float* output) {
    HWY_DYNAMIC_DISPATCH(UpsampleLines)(input, length, channels, weights, line, output);
}

void upsample_line_reference(const float* x, int length, const float* w, float* out) {
    for (int k = 0; k < length; ++k) {
        // The zero after the last sample is chosen here directly, so no padded copy of the line is
        // needed.
        const float next = k + 1 < length ? x[k + 1] : 0.0f;
        out[2 * k] = 0.0f + w[1] * x[k];
        out[2 * k + 1] = (0.0f + w[2] * x[k]) + w[0] * next;
    }
}

HWY_EXPORT(CombineSubSpectra);
HWY_EXPORT(CombineSubSpectraReal);

void combine_sub_spectra(const float* twiddle_re, const float* twiddle_im, int twiddle_stride, const float* spectra,
                         int subs, int size, int count, float scale, float* out) {
    HWY_DYNAMIC_DISPATCH(CombineSubSpectra)(twiddle_re, twiddle_im, twiddle_stride, spectra, subs, size, count, scale,
                                            out);
}

void combine_sub_spectra_real(const float* twiddle_re, const float* twiddle_im, int twiddle_stride,
                              const float* spectra, int subs, int size, int count, const float* window, float* out) {
    HWY_DYNAMIC_DISPATCH(CombineSubSpectraReal)(twiddle_re, twiddle_im, twiddle_stride, spectra, subs, size, count,
                                                window, out);
}

// Applies neither scale nor window and writes the real and imaginary parts to separate arrays. A
// comparison with the two fast forms has to multiply by the scale or the window first.
void combine_sub_spectra_reference(const float* twiddle_re, const float* twiddle_im, int twiddle_stride,
                                   const float* spectra, int subs, int size, int count, float* out_re, float* out_im) {
    for (int k = 0; k < count; ++k) {
        float re = 0.0f, im = 0.0f;
        for (int p = 0; p < subs; ++p) {
            const float tr = twiddle_re[p * twiddle_stride + k], ti = twiddle_im[p * twiddle_stride + k];
            const float sr = spectra[2 * (p * size + k % size)], si = spectra[2 * (p * size + k % size) + 1];
            const float rr = tr * sr, ii = ti * si, ri = tr * si, ir = ti * sr;
            re = re + (rr - ii);
            im = im + (ri + ir);
        }
        out_re[k] = re;
        out_im[k] = im;
    }
}

// Reports the instruction set that the dispatch selects on the running CPU, by asking the kernel
// compiled for it.
const char* target_name() { return HWY_DYNAMIC_DISPATCH(TargetName)(); }

void shift_scale(const float* input, float* output, int channels, int count, const float* mean, const float* scale,
                 const float* shift, bool rectify) {
    HWY_DYNAMIC_DISPATCH(ShiftScale)(input, output, channels, count, mean, scale, shift, rectify);
}

void accumulate_rows(const float* rows, int row_stride, const float* coefficients, int count, int length,
                     float* acc) {
    HWY_DYNAMIC_DISPATCH(AccumulateRows)(rows, row_stride, coefficients, count, length, acc);
}

// `scratch` receives the indices of the nonzero coefficients and needs room for `count` integers.
// Its contents on entry do not matter.
void accumulate_nonzero_rows(const float* rows, int row_stride, const float* coefficients, int count, int length,
                             float* acc, int* scratch) {
    HWY_DYNAMIC_DISPATCH(AccumulateNonzeroRows)(rows, row_stride, coefficients, count, length, acc, scratch);
}

void accumulate_rows_reference(const float* rows, int row_stride, const float* coefficients, int count,
                               int length, float* acc) {
    // Rows are the outer loop here and the inner loop in the kernels, but each acc[j] still
    // receives its products in row order, so the sequence of additions is the same.
    for (int i = 0; i < count; ++i) {
        for (int j = 0; j < length; ++j) acc[j] = acc[j] + coefficients[i] * rows[i * row_stride + j];
    }
}

void matrix_vector(const float* matrix, int rows, int cols, int row_stride, const float* x, float* y) {
    HWY_DYNAMIC_DISPATCH(MatrixVector)(matrix, rows, cols, row_stride, x, y);
}

void matrix_vector_reference(const float* matrix, int rows, int cols, int row_stride, const float* x,
                             float* y) {
    for (int i = 0; i < rows; ++i) {
        const float* row = matrix + static_cast<long>(i) * row_stride;
        float p[dot_partials] = {};
        // With 16 partials and 20 columns, p[0] collects columns 0 and 16 and p[4] only column 4.
        // Partials that no column reaches stay zero, so `cols` need not be a multiple of
        // dot_partials, and with no columns the result is 0.
        for (int j = 0; j < cols; ++j) p[j % dot_partials] = p[j % dot_partials] + row[j] * x[j];
        // This reduction fixes the pairs that ReducePartials and ReduceLanes must reproduce. A
        // change to its order, or to dot_partials, has to be matched there.
        for (int w = dot_partials / 2; w >= 1; w /= 2) {
            for (int l = 0; l < w; ++l) p[l] = p[l] + p[l + w];
        }
        y[i] = p[0];
    }
}

}  // namespace neural_kernels
#endif  // HWY_ONCE
