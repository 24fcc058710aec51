#pragma once
// The owner of a mirror service client (a task's P2SP client): it creates the
// wrapper with a back pointer to itself and receives each query's result.
#include "core/services/mirror_query_wrapper.h"

#include <memory>

namespace Core_P2SPClient {

class InterfaceMirrorQuery : public MirrorQueryCallback {
public:
    InterfaceMirrorQuery();
    // Drops the pending call, without a callback, and deletes the wrapper.
    virtual ~InterfaceMirrorQuery();
    InterfaceMirrorQuery(const InterfaceMirrorQuery&) = delete;
    InterfaceMirrorQuery& operator=(const InterfaceMirrorQuery&) = delete;

    MirrorQueryWrapper& mirror_query() { return *wrapper_; }

private:
    std::unique_ptr<MirrorQueryWrapper> wrapper_;
};

}  // namespace Core_P2SPClient
