// A peer of the service in the benchmarks: the smallest net/http server that answers the hello
// with the service's reply (same header fields and body), standard library only.
//
//	hello_server PORT
package main

import (
	"net/http"
	"os"
)

var body = []byte("{\"ok\":true,\"version\":\"0.3.0\"}\n")

func main() {
	http.HandleFunc("/v1/hello", func(w http.ResponseWriter, r *http.Request) {
		h := w.Header()
		h.Set("Content-Type", "application/json")
		h.Set("Access-Control-Allow-Origin", r.Header.Get("Origin"))
		h.Set("Vary", "Origin")
		h.Set("Cache-Control", "no-store")
		h.Set("X-Content-Type-Options", "nosniff")
		w.Write(body)
	})
	if err := http.ListenAndServe("127.0.0.1:"+os.Args[1], nil); err != nil {
		os.Stderr.WriteString(err.Error() + "\n")
		os.Exit(1)
	}
}
