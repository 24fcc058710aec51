#pragma once
// Where the HTTP share service client (HTTPShareQueryWrapper) delivers each
// call's result. Its owner, InterfaceHTTPShareQuery, implements it and makes
// the wrapper with a back pointer to itself; kept apart from the owner so the
// wrapper need not include it.
namespace Core_P2SPClient {

struct http_share_query_result_t;

class HTTPShareQueryCallback {
public:
    // Once per query, success or failure.
    virtual void on_http_share_query_result(const http_share_query_result_t& result) = 0;

protected:
    ~HTTPShareQueryCallback() = default;
};

}  // namespace Core_P2SPClient
