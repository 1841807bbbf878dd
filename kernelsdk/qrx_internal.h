// The one door into the library's inside for a program of this repository, kept for `qrx verify`
// alone: the only internal header anything under tools/ may include, and only the files of the
// verify command include it (tools/qrx/cmd_verify.cpp, tools/qrx/block_recompute.h and .cpp).
//
// Why verify needs more than qrx_sdk.h: it proves a file sound by redoing the writer's work. It
// reads every level's tile list as the file stores it (tiles listed twice or off a region's grid
// included, which the public tile index leaves out), recomputes each down-sampling block with the
// library's own simplification (the kernels' parameters and buffers, so that a sound block comes
// out byte for byte equal), checks the CRC-32C every derived tile carries in its comment segment,
// and walks the pyramid's bands and blocks with the writer's geometry. None of that is a promise
// to callers of the shared library, so it stays out of the public header; the tool links the
// library statically (tools/qrx.cmake) to reach it. Every other tool file uses qrx_sdk.h only.
#ifndef QRX_KERNELSDK_QRX_INTERNAL_H
#define QRX_KERNELSDK_QRX_INTERNAL_H

#include "imagekernels/krel_simp_jpeg.h"  // the comment segment of a derived tile
#include "imagekernels/krel_simp_mem.h"   // the pool the codec and the simplification work in
#include "imagekernels/krel_simplify.h"   // the block recomputation
#include "kernelsdk/byte_source.h"        // the raw bytes of the opened slide
#include "kernelsdk/file_common.h"        // the decoded records (every level's stored tile list)
#include "kernelsdk/pyramid_geometry.h"   // bands, blocks and tile grids of the writer
#include "utils/qrx_crc32.h"              // the checksum of a block's source bytes

#endif  // QRX_KERNELSDK_QRX_INTERNAL_H
