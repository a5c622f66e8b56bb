#pragma once
// TSIntraProcessWorld: the "IntraProcess" transport, two links of one process
// joined through a core of two object streams (TSIntraProcessCore.h). The
// world itself holds nothing; the table of cores is process-wide.

#include <ostream>

#include "TSDevice.h"

class TSIntraProcessWorld : public TSDeviceWorld {
public:
    TSIntraProcessWorld();
    ~TSIntraProcessWorld() override;

    TSDevice* CreateDevice(const char* packedParameters) override;
    TSDevice* CreateDeviceWithParameters(const TSDeviceParameters& parameters) override;
    // An empty list: the transport needs no signal.
    TSSignalHandlerList* SignalHandlers() override;
    void FreeSignalHandlers(TSSignalHandlerList* list) override;
    std::int64_t WorldNumber() override { return 6; }
    TSString ProtocolName() override { return "IntraProcess"; }
    std::int64_t BufferSize() override { return 0; }
    // "IntraProcess Device: version(1.0.0) built(<BuildTime>)"
    TSString BuildDate() override;
    // "Jul 19 2023:05:03:55"
    TSString BuildTime() override;
    std::ostream& Dump(std::ostream& out) override;
};
