#pragma once
// Where the mirror service client (MirrorQueryWrapper) delivers each call's
// result. Its owner, InterfaceMirrorQuery, implements it and makes the wrapper
// with a back pointer to itself; kept apart from the owner so the wrapper need
// not include it.
namespace Core_P2SPClient {

struct mirror_query_result_t;

class MirrorQueryCallback {
public:
    // Once per query, success or failure.
    virtual void on_mirror_query_result(const mirror_query_result_t& result) = 0;

protected:
    ~MirrorQueryCallback() = default;
};

}  // namespace Core_P2SPClient
