#pragma once
// The owner of an HTTP share service client (a task's P2SP client): it
// creates the wrapper with a back pointer to itself and receives each
// query's result.
#include "core/services/http_share_query_wrapper.h"

#include <memory>

namespace Core_P2SPClient {

class InterfaceHTTPShareQuery : public HTTPShareQueryCallback {
public:
    InterfaceHTTPShareQuery();
    // Drops the pending call, without a callback, and deletes the wrapper.
    virtual ~InterfaceHTTPShareQuery();
    InterfaceHTTPShareQuery(const InterfaceHTTPShareQuery&) = delete;
    InterfaceHTTPShareQuery& operator=(const InterfaceHTTPShareQuery&) = delete;

    HTTPShareQueryWrapper& http_share_query() { return *wrapper_; }

private:
    std::unique_ptr<HTTPShareQueryWrapper> wrapper_;
};

}  // namespace Core_P2SPClient
