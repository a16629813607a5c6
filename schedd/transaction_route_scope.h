// The route scope an outbound or answering transaction enters while it
// encodes an object for one peer: the encoders ask the transaction which
// sub-elements travel (enableRoute) and which attributes were asked for,
// and read the peer machine's protocol version. The library's transactions
// enter no scope of their own; without one every filter is skipped and a
// machine would get every node and task.
#ifndef SCHEDD_TRANSACTION_ROUTE_SCOPE_H
#define SCHEDD_TRANSACTION_ROUTE_SCOPE_H

#include "vdapi/framework/trans_action.h"
#include "vdapi/model/route_scope.h"

class TransactionRouteScope : public vd::RouteScope {
 public:
  // `version`: the peer machine's last known protocol version.
  TransactionRouteScope(TransAction* t, int version) : t_(t), version_(version) {}
  int peerVersion() const override { return version_; }
  int enableRoute(Element* child) override { return t_->enableRoute(child); }
  const Vector<int>* specificationVector() const override { return t_->specificationVector(); }

 private:
  TransAction* t_;
  int version_;
};

#endif
