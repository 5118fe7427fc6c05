// vmr_data entry point (start-up lives in the core area).
int main() { return 1; }
