namespace rmm_testing {}
