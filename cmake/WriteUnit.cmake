# Writes the systemd unit for one install prefix. Run at configure time and
# again when installing. Needs QX_PREFIX, QX_BINDIR, QX_DATADIR (both relative
# to the prefix), QX_TEMPLATE and QX_UNIT.
set(QXHOST_BINDIR ${QX_PREFIX}/${QX_BINDIR})
set(QXHOST_EXAMPLES ${QX_PREFIX}/${QX_DATADIR}/qxhost/examples)
configure_file(${QX_TEMPLATE} ${QX_UNIT} @ONLY)
