namespace rmm_base {}
