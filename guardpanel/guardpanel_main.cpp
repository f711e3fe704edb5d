// Not linked to the page module yet: the CGI layer, the client table and the
// statistics module it needs are still being written.
int main(void) { return 0; }
