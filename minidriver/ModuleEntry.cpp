// The module's own object: the entry points live in the velqor_minidriver archive, linked whole.
