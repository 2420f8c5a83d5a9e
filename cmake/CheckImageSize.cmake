# Fails when a driver image has outgrown the SIZE_BUDGET of its add_dxe_driver call.
#   cmake -DIMAGE=build/efi/NAME.efi -DBUDGET=bytes -P CheckImageSize.cmake
get_filename_component(name ${IMAGE} NAME)
if(NOT EXISTS ${IMAGE})
  message(FATAL_ERROR "${name}: ${IMAGE} is not built")
endif()
file(SIZE ${IMAGE} size)
if(size GREATER BUDGET)
  math(EXPR over "${size} - ${BUDGET}")
  message(FATAL_ERROR "${name} is ${size} bytes, ${over} over its budget of ${BUDGET} bytes "
                      "(SIZE_BUDGET in its add_dxe_driver call)")
endif()
math(EXPR margin "${BUDGET} - ${size}")
message(STATUS "${name} is ${size} bytes, within its budget of ${BUDGET} bytes (${margin} to spare)")
