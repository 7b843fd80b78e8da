/*
 * Builds the gateway clients behind the adapters and carries workspace requests over them.
 * for_runtime looks in a process-wide list under its mutex, builds a client outside the lock on a
 * miss, then looks again before storing; create bypasses that list. workspace_call sends one
 * envelope and turns a failed hop, an unreadable answer or a refusal into an error, and probe is a
 * Status request through it.
 */
#include "adapter/remote/adapter.hpp"

#include "adapter/remote/channel_client.hpp"

#include <mutex>
#include <vector>

namespace qv::remote {

namespace {

// The kept gateway clients, one per paired runtime id, each with the entry it was built from.
struct KeptClient {
    StoredRuntime runtime;
    // Shared with the adapters, so erasing an entry drops only the list's own reference.
    std::shared_ptr<const ChannelClient> client;
};

struct KeptClients {
    std::mutex mu;
    std::vector<KeptClient> list;

    static KeptClients& shared() {
        static KeptClients* kept = new KeptClients;  // never destroyed: detached threads may still ask
        return *kept;
    }
    // The client kept for exactly this entry, if any. Call with `mu` held.
    std::shared_ptr<const ChannelClient> find(const StoredRuntime& runtime) const {
        for (const auto& k : list) {
            // The first id match settles the search, since for_runtime forgets an id before it
            // adds one. An entry that differs gives null, which makes the caller build again.
            if (k.runtime.id == runtime.id) return k.runtime == runtime ? k.client : nullptr;
        }
        return nullptr;
    }
    void forget(std::string_view id) {
        std::erase_if(list, [&](const KeptClient& k) { return k.runtime.id == id; });
    }
};

}  // namespace

ServiceResult<RemoteAdapter> RemoteAdapter::create(const StoredRuntime& runtime) {
    auto client = build_channel_client(runtime);
    if (!client) return unexpected(std::move(client).error());
    return RemoteAdapter(runtime, std::make_shared<const ChannelClient>(std::move(*client)));
}

ServiceResult<RemoteAdapter> RemoteAdapter::for_runtime(const StoredRuntime& runtime) {
    KeptClients& kept = KeptClients::shared();
    {
        const std::lock_guard lock(kept.mu);
        if (auto client = kept.find(runtime)) return RemoteAdapter(runtime, std::move(client));
    }
    // Built outside the lock; of two threads that build at once, the first one kept wins.
    auto built = build_channel_client(runtime);
    const std::lock_guard lock(kept.mu);
    if (!built) {
        // A failed build also drops what is kept under this id, so no client of an earlier entry
        // stays behind.
        kept.forget(runtime.id);
        return unexpected(std::move(built).error());
    }
    // If threads A and B both miss and A stores first, B finds A's client here and discards its
    // own.
    if (auto client = kept.find(runtime)) return RemoteAdapter(runtime, std::move(client));
    kept.forget(runtime.id);
    auto client = std::make_shared<const ChannelClient>(std::move(*built));
    // The pointer is copied here because the next line moves it away.
    kept.list.push_back(KeptClient{runtime, client});
    return RemoteAdapter(runtime, std::move(client));
}

void RemoteAdapter::forget_client(std::string_view id) {
    KeptClients& kept = KeptClients::shared();
    const std::lock_guard lock(kept.mu);
    kept.forget(id);
}

ServiceResult<runtime::WireResponse> RemoteAdapter::workspace_call(const runtime::WireRequest& request) const {
    const std::string envelope = runtime::write_wire_request(request);
    // An envelope of 131072 bytes still goes out; one of 131073 is refused unsent.
    if (envelope.size() > kMaxWorkspaceEnvelopeBytes) {
        return unexpected(ServiceError::invalid_input(std::string(kWorkspaceEnvelopeTooLarge)));
    }
    auto body = post_gateway_json(*client_, "/v1/workspace", envelope);
    if (!body) return unexpected(std::move(body).error());
    auto answer = runtime::read_wire_response(*body);
    if (!answer) return unexpected(ServiceError::protocol("the remote runtime returned an invalid workspace response"));
    if (!answer->ok) {
        return unexpected(ServiceError::service_rejected(answer->error.value_or("the workspace service rejected the request")));
    }
    return std::move(*answer);
}

ServiceStatus RemoteAdapter::probe() const {
    runtime::WireRequest status;
    status.method = "Status";
    auto answer = workspace_call(status);
    if (!answer) return unexpected(std::move(answer).error());
    return {};
}

}  // namespace qv::remote
