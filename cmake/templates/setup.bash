# Puts this prefix in front of the search paths, as a ROS 2 workspace's
# setup.bash does. Source it: `source <prefix>/setup.bash`.
_tobrin_prefix="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
_tobrin_prepend() {
  local value="${!1:-}"
  case ":${value}:" in
    *":$2:"*) ;;
    *) export "$1=$2${value:+:${value}}" ;;
  esac
}
_tobrin_prepend AMENT_PREFIX_PATH "${_tobrin_prefix}"
_tobrin_prepend CMAKE_PREFIX_PATH "${_tobrin_prefix}"
_tobrin_prepend PYTHONPATH "${_tobrin_prefix}/lib/python3/site-packages"
_tobrin_prepend LD_LIBRARY_PATH "${_tobrin_prefix}/lib"
_tobrin_prepend PATH "${_tobrin_prefix}/bin"
unset -f _tobrin_prepend
unset _tobrin_prefix
