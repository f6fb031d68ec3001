// Kernels in CUDA C that the tests compile to PTX with the vendor's compiler
// and run on the software device, checking them against host results.

extern "C" __global__ void VectorAdd(const float* a, const float* b, float* c, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) c[i] = a[i] + b[i];
}

// Sums each CTA's items in shared memory, halving with a barrier per step.
extern "C" __global__ void SharedReduce(const int* in, int* out, int n) {
    __shared__ int partial[256];
    const int t = threadIdx.x;
    const int i = blockIdx.x * blockDim.x + t;
    partial[t] = i < n ? in[i] : 0;
    __syncthreads();
    for (int half = blockDim.x / 2; half > 0; half >>= 1) {
        if (t < half) partial[t] += partial[t + half];
        __syncthreads();
    }
    if (t == 0) out[blockIdx.x] = partial[0];
}

// Sums each warp's items with shuffles; also records votes about them.
extern "C" __global__ void WarpReduce(const int* in, int* sums, unsigned* ballots, int* votes) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    int v = in[i];
    const unsigned ballot = __ballot_sync(0xffffffffu, v % 3 == 0);
    const int all = __all_sync(0xffffffffu, v >= 0);
    const int any = __any_sync(0xffffffffu, v > 1000);
    for (int offset = 16; offset > 0; offset >>= 1) v += __shfl_down_sync(0xffffffffu, v, offset);
    const int lane = threadIdx.x & 31;
    const int first = __shfl_sync(0xffffffffu, in[i], 0);
    const int up = __shfl_up_sync(0xffffffffu, in[i], 1);
    const int mirror = __shfl_xor_sync(0xffffffffu, in[i], 31);
    if (lane == 0) {
        sums[i / 32] = v;
        ballots[i / 32] = ballot;
        votes[2 * (i / 32)] = all;
        votes[2 * (i / 32) + 1] = any;
    }
    // Each lane's neighbours, to check the shuffles' sources.
    votes[2 * (gridDim.x * blockDim.x / 32) + 3 * i] = first;
    votes[2 * (gridDim.x * blockDim.x / 32) + 3 * i + 1] = up;
    votes[2 * (gridDim.x * blockDim.x / 32) + 3 * i + 2] = mirror;
}

// Global and shared atomics of several kinds.
extern "C" __global__ void Atomics(const int* in, int n, int* counters, unsigned* histogram, float* total) {
    __shared__ unsigned bins[16];
    if (threadIdx.x < 16) bins[threadIdx.x] = 0;
    __syncthreads();
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        const int v = in[i];
        atomicAdd(&counters[0], v);
        atomicMax(&counters[1], v);
        atomicMin(&counters[2], v);
        atomicInc(reinterpret_cast<unsigned*>(&counters[3]), 1000u);
        atomicOr(&counters[4], 1 << (v & 31));
        atomicCAS(&counters[5], 0, i + 1);  // the first to come keeps its index
        atomicAdd(&bins[v & 15], 1u);
        atomicAdd(total, 0.5f);
    }
    __syncthreads();
    if (threadIdx.x < 16) atomicAdd(&histogram[threadIdx.x], bins[threadIdx.x]);
}

// C = A * B for n x n matrices, n a multiple of the tile.
#define TILE 16
extern "C" __global__ void TiledMatrixMultiply(const float* a, const float* b, float* c, int n) {
    __shared__ float ta[TILE][TILE];
    __shared__ float tb[TILE][TILE];
    const int row = blockIdx.y * TILE + threadIdx.y;
    const int column = blockIdx.x * TILE + threadIdx.x;
    float sum = 0;
    for (int k = 0; k < n; k += TILE) {
        ta[threadIdx.y][threadIdx.x] = a[row * n + k + threadIdx.x];
        tb[threadIdx.y][threadIdx.x] = b[(k + threadIdx.y) * n + column];
        __syncthreads();
        for (int j = 0; j < TILE; ++j) sum += ta[threadIdx.y][j] * tb[j][threadIdx.x];
        __syncthreads();
    }
    c[row * n + column] = sum;
}

// Quotients and remainders in every width and signedness.
extern "C" __global__ void IntegerDivision(const long long* a, const long long* b, long long* out, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    const long long x = a[i], y = b[i];
    long long* o = out + 8 * i;
    o[0] = x / y;
    o[1] = x % y;
    o[2] = static_cast<long long>(static_cast<unsigned long long>(x) / static_cast<unsigned long long>(y));
    o[3] = static_cast<long long>(static_cast<unsigned long long>(x) % static_cast<unsigned long long>(y));
    o[4] = static_cast<int>(x) / static_cast<int>(y);
    o[5] = static_cast<int>(x) % static_cast<int>(y);
    o[6] = static_cast<unsigned>(x) / static_cast<unsigned>(y);
    o[7] = static_cast<unsigned>(x) % static_cast<unsigned>(y);
}

// Paths of different lengths per lane (the Collatz steps of each item), a
// local array indexed at run time, and dynamic shared memory.
extern "C" __global__ void Divergence(const unsigned* in, unsigned* steps, unsigned* picks) {
    extern __shared__ unsigned scratch[];
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    unsigned long long v = in[i];
    unsigned count = 0;
    while (v != 1 && v != 0) {
        v = (v & 1) ? 3 * v + 1 : v / 2;
        ++count;
    }
    steps[i] = count;
    unsigned local[8];
    for (int k = 0; k < 8; ++k) local[k] = in[i] * (k + 1);
    scratch[threadIdx.x] = local[in[i] & 7];
    __syncthreads();
    picks[i] = scratch[blockDim.x - 1 - threadIdx.x];
}

// Conversions and floating-point functions.
extern "C" __global__ void FloatMath(const float* in, float* out, int* ints, double* doubles, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    const float x = in[i];
    out[8 * i + 0] = sqrtf(fabsf(x));
    out[8 * i + 1] = 1.0f / x;
    out[8 * i + 2] = __expf(x * 0.01f);
    out[8 * i + 3] = __saturatef(x);
    out[8 * i + 4] = fminf(x, 2.5f) - fmaxf(x, -2.5f);
    out[8 * i + 5] = rsqrtf(fabsf(x) + 1.0f);
    out[8 * i + 6] = __sinf(x);
    out[8 * i + 7] = floorf(x) + ceilf(x) * 2.0f + truncf(x) * 4.0f;
    ints[3 * i + 0] = static_cast<int>(x);
    ints[3 * i + 1] = __float2int_rn(x);
    ints[3 * i + 2] = static_cast<int>(static_cast<unsigned char>(x));
    doubles[2 * i + 0] = static_cast<double>(x) * 3.0;
    doubles[2 * i + 1] = sqrt(static_cast<double>(fabsf(x)));
}
