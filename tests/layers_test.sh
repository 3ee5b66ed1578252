#!/usr/bin/env bash
# The folders' floors, checked on their include lines: each folder includes
# only its own headers and those of the folders below it, and the protocol
# (http/) no header of threads, sockets, epoll or io_uring.
set -euo pipefail
root=$1
status=0

# folder, then the folders whose headers it may include
floors=(
  "common common"
  "log common log"
  "lifecycle common lifecycle"
  "http common http"
  "server common log http server"
  "web common log http server web"
)
for floor in "${floors[@]}"; do
  read -r folder allowed <<<"$floor"
  while IFS=: read -r file line; do
    included=${line#'#include "'}
    [[ " $allowed " == *" ${included%%/*} "* ]] && continue
    echo "$folder/ reaches above its floor: ${file#"$root"/}: $line"
    status=1
  done < <(grep -H '^#include "' "$root/$folder"/*.h "$root/$folder"/*.cpp)
done

# Address values and their text (<netinet/in.h>, <arpa/inet.h>, <net/if.h>)
# are the protocol's; descriptors, threads and event queues are not.
if grep -HnE '^#include <(sys/socket|sys/epoll|sys/eventfd|poll|liburing|thread|mutex|atomic|condition_variable|unistd)\.?h?>' \
  "$root"/http/*.h "$root"/http/*.cpp; then
  echo "http/ includes a header of the runtime"
  status=1
fi
# Inside the runtime the seam runs one way: the backends and what they hold
# know connections as channels, and no HTTP, record or loop header; the loop
# names no backend but through backend.h.
# They are kernel adapters that hold no policy of the loop's (accepting, its
# back-off, the hand-offs, the log): of the project's headers they include
# common/'s, their own side's and the runtime's fixed limits alone, so what
# the loop ties to its replies reaches them only through the seam.
backend_side=("$root"/server/backend.* "$root"/server/*_backend.* "$root"/server/send_slots.*
  "$root"/server/owned_ring.h)
backend_headers='common/[a-z_]+|server/([a-z]+_)?backend|server/send_slots|server/owned_ring|server/limits'
if grep -HnE '^#include "' "${backend_side[@]}" | grep -vE ":#include \"($backend_headers)\.h\"$"; then
  echo "a backend includes more than common/ and its own side"
  status=1
fi
if grep -HnE '^#include "' "$root"/server/limits.h; then
  echo "server/limits.h, which the backends include, includes a header of the project"
  status=1
fi
if grep -HnE '^#include (<sys/epoll\.h>|<liburing\.h>|"server/[a-z]+_backend\.h")' \
  "$root"/server/event_loop.* "$root"/server/client*.h; then
  echo "the loop names a backend"
  status=1
fi
exit $status
