# The guest's four tablets (f_hid serves four functions at most, by its minor numbers), made
# unplugged; sourced after gadget.sh by usb_tests.sh and usb_bench.sh.
# X and Y 0..32767, pressure 0..8191, report ID 7: 8-byte reports.
PEN=050d0902a10185070920a100094209440945150025017501950381029505810305010930150026ff7f751095018102093126ff7f8102050d093026ff1f8102c0c0
corpus() {  # a report descriptor of the test corpus, in hex
  od -An -v -tx1 "$vm/corpus/$1" | tr -d ' \n'
}
gadget_add pen 0 0x5543 0x0064 8 "$PEN"
gadget_add fam 1 0x4e56 0x0701 8 "$(corpus logical_maxima_x_y)" out
gadget_add half 2 0x5543 0x0065 8 "$(corpus physical_min_then_max)"
gadget_add other 3 0x1d6b 0x0104 8 "$PEN"

