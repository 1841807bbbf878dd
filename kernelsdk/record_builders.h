// The record builders: one function per record of the writer's tree, each turning the in-memory
// record into its entry node with the children in the order the file holds them (a record's own
// fields from its table in kernelsdk/record_schema.h). They check nothing and return no codes;
// the writer serialises what they build.
#ifndef QRX_KERNELSDK_RECORD_BUILDERS_H
#define QRX_KERNELSDK_RECORD_BUILDERS_H

#include <deque>

#include "kernelsdk/data_entry.h"
#include "kernelsdk/qrx_records.h"

// The root entry kUidMultiScanResult: one child per scan result, in order.
DataEntryNode GetMultiScanResultEntry(const std::deque<ScanResult>& results);
DataEntryNode GetEntry(const EquipmentInfo& info);
DataEntryNode GetEntry(const QrxAttachedImageInfo& info);
DataEntryNode GetEntry(const ScanResult& result);
DataEntryNode GetEntry(const QrxScanConfig& config);
DataEntryNode GetEntry(const ImageInfo& image);
DataEntryNode GetEntry(const FrameRoi& roi);
DataEntryNode GetEntry(const FrameInfo& frame);
DataEntryNode GetEntry(const QrxJpegInfo& tile);
DataEntryNode GetEntry(const SampleAsyncInfo& block);
DataEntryNode GetEntry(const SpecimenInfo& specimen);
// Moves the record's bytes into the node, which releases them after the write.
DataEntryNode GetEntry(PrivateInfo& info);
DataEntryNode GetMultiImageEntry(const ScanResult& result);
DataEntryNode GetMultiFrameEntry(const ImageInfo& image);
DataEntryNode GetMultiRoiEntry(const ImageInfo& image);
DataEntryNode GetMultiSampBlkEntry(const ImageInfo& image);
DataEntryNode GetMultiTileEntry(const FrameInfo& frame);

#endif  // QRX_KERNELSDK_RECORD_BUILDERS_H
