# routerkeeper_warnings(<target>): the project's warning set, shared by every target.
function(routerkeeper_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
        -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
        $<$<BOOL:${ROUTERKEEPER_WERROR}>:-Werror>)
endfunction()
