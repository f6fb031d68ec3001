// Kernels that read through texture objects, compiled to PTX so that the
// module reader is shown to take what the vendor's compiler emits for them.

extern "C" __global__ void SampleTexture(cudaTextureObject_t texture, float* out, int width) {
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y;
    if (x < width) out[y * width + x] = tex2D<float>(texture, x + 0.5f, y + 0.5f);
}

extern "C" __global__ void FetchTexture(cudaTextureObject_t texture, int* out, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = tex1Dfetch<int>(texture, i);
}
