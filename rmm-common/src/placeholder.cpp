namespace rmm_common {}
