#include "internal/authifadapter/service.hpp"

#include "internal/egress/guard.hpp"

namespace pellomar::authifadapter {

void Service::SetEgress(std::shared_ptr<const egress::Guard> g) {
  egress_ = std::move(g);
  storageTargets_.setTransport(egressTransport());
}

platform::http::OutboundGuard Service::egressTransport() const { return egress::TransportOf(egress_.get()); }

Result<KMSProviderInEffect> Service::ResolveKMSProvider(const Context& ctx) const {
  PLM_ASSIGN_OR_RETURN(KMSConfig stored, kms_.GetKMSConfig(ctx));
  kms::NetOptions net;
  net.Transport = egressTransport();
  PLM_ASSIGN_OR_RETURN(KMSProviderInEffect inEffect,
                       resolveKMSProvider(stored, kmsSettings_, std::move(net), kmsKeyDir_));
  inEffect.KeptProviders = [kms = kms_](const Context& c) { return kms.PastProviders(c); };
  return inEffect;
}

}  // namespace pellomar::authifadapter
