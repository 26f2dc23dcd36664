/*
 * Binds the storage and KMS paths to handlers of one object, each behind a permission: reading a
 * page takes storage.read, every POST takes storage.write. The handlers hold a pointer to that
 * object, so it must outlive the table.
 */
#include "internal/api/storage/storage_routes.hpp"

namespace pellomar::api {

RouteTable StorageRoutes::routes() {
  using S = StorageRoutes;
  auto h = [this](void (S::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  return {
      {"GET /admin/storage", Guard::Permission, "storage.read", h(&S::handleStoragePage)},
      {"POST /admin/storage", Guard::Permission, "storage.write", h(&S::handleStorageSave)},
      {"GET /admin/kms", Guard::Permission, "storage.read", h(&S::handleKMSPage)},
      {"POST /admin/kms", Guard::Permission, "storage.write", h(&S::handleKMSSave)},
      {"POST /admin/kms/test", Guard::Permission, "storage.write", h(&S::handleKMSTest)},
      {"POST /admin/kms/rotate", Guard::Permission, "storage.write", h(&S::handleKMSRotate)},
  };
}

}  // namespace pellomar::api
