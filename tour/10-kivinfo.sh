section "kivinfo: the header of a kivfile"
run kivinfo disk0.kiv
