/*
 * Creates the in-process transport's devices and describes the transport in text. Both creation
 * calls end in the same device constructor, so packed parameters are only parsed first, and a
 * refusal reaches the caller as that constructor's exception. World objects share one process-wide
 * count, raised on construction and lowered on destruction.
 */
#include "TSIntraProcessWorld.h"

#include <new>
#include <sstream>

#include "TSVersion.h"
#include "intraprocess/TSIntraProcessCore.h"
#include "intraprocess/TSIntraProcessDevice.h"

TSIntraProcessWorld::TSIntraProcessWorld() { ++TSIntraProcessGlobals::NumberOfWorlds; }

TSIntraProcessWorld::~TSIntraProcessWorld() { --TSIntraProcessGlobals::NumberOfWorlds; }

TSDevice* TSIntraProcessWorld::CreateDevice(const char* packedParameters) {
    return CreateDeviceWithParameters(TSDeviceParameters(packedParameters));
}

TSDevice* TSIntraProcessWorld::CreateDeviceWithParameters(const TSDeviceParameters& parameters) {
    return new TSIntraProcessDevice(parameters, this);
}

TSSignalHandlerList* TSIntraProcessWorld::SignalHandlers() {
    // The list is built in place in a block from the object allocator, so it has to come back
    // through FreeSignalHandlers, which runs the destructor before releasing the block.
    void* block = TSObject::allocateBlock(sizeof(TSSignalHandlerList));
    return ::new (block) TSSignalHandlerList();
}

void TSIntraProcessWorld::FreeSignalHandlers(TSSignalHandlerList* list) {
    if (list == nullptr)
        return;
    list->~TSSignalHandlerList();
    TSObject::releaseBlock(list);
}

TSString TSIntraProcessWorld::BuildTime() { return "Jul 19 2023:05:03:55"; }

TSString TSIntraProcessWorld::BuildDate() {
    TSOStringStream text;
    text << "IntraProcess" << " Device: version(" << TSIntraProcessVersion() << ") built(" << BuildTime() << ")";
    return text.str();
}

std::ostream& TSIntraProcessWorld::Dump(std::ostream& out) {
    out << "<TSIntraProcessWorld><Id>" << BuildDate() << "</Id><NumberOfWorlds>"
        << TSIntraProcessGlobals::NumberOfWorlds.load() << "</NumberOfWorlds>";
    // Before the table is started the Core element is left out altogether, rather than printed
    // empty.
    if (TSIntraProcessGlobals::startedQ()) {
        out << "<Core>";
        for (const TSString& name : TSIntraProcessGlobals::queueNames())
            out << "<entry>" << name << "</entry>";
        out << "</Core>";
    }
    out << "</TSIntraProcessWorld>";
    return out;
}
