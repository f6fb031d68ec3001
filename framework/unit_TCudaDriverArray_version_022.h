// One driver array of one, two or three dimensions, with the driver's
// description of it. Acts in the context current on the calling thread.
#pragma once

#include "unit_TCudaDriverBase_version_022.h"

class TCudaDriverArray : public TCudaDriverBase {
public:
    TCudaDriverArray();
    // Destroys a driver array that is still open; the result is dropped.
    ~TCudaDriverArray() override;

    void Reset();
    bool AddAPIDependencies();

    // A depth of 0 makes a one- or two-dimensional array (height 0 is one
    // dimension) and ignores ParaFlags; otherwise a three-dimensional one.
    // ParaChannelCount must be 1, 2 or 4.
    bool Open(unsigned int ParaWidth, unsigned int ParaHeight, unsigned int ParaDepth, CUarray_format ParaFormat,
              unsigned int ParaChannelCount, unsigned int ParaFlags);
    bool Close();
    // Reads the driver's description into the descriptor in use.
    bool GetDescriptor();

    CUarray Handle() const { return mHandle; }
    bool IsOpen() const { return mOpen; }
    bool Is3D() const { return m3D; }
    // The descriptor in use; they go on reading it after Close.
    size_t Width() const { return m3D ? mDescriptor3D.Width : mDescriptor2D.Width; }
    size_t Height() const { return m3D ? mDescriptor3D.Height : mDescriptor2D.Height; }
    size_t Depth() const { return m3D ? mDescriptor3D.Depth : 0; }
    unsigned int ChannelCount() const { return m3D ? mDescriptor3D.NumChannels : mDescriptor2D.NumChannels; }

private:
    CUarray mHandle;
    CUDA_ARRAY_DESCRIPTOR mDescriptor2D;
    CUDA_ARRAY3D_DESCRIPTOR mDescriptor3D;
    bool mOpen;
    bool m3D;
};
