// The Go libraries' smux or yamux with both ends in one process over one
// loopback TCP connection, timed as bench-mux times ours:
//
//	muxpair smux|yamux <MiB> <streams>
//
// prints "UP <MB/s> DOWN <MB/s> HWM <KiB> FILE <KiB>", the volume sent
// client to server and back split over the streams, the peak resident size
// and the part of the resident size that is mapped files.
package main

import (
	"bufio"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
	"github.com/xtaci/smux"
)

type opener func() (net.Conn, error)

func sessions(proto string, c, s net.Conn) (opener, opener) {
	if proto == "smux" {
		cs, err := smux.Client(c, nil)
		must(err)
		ss, err := smux.Server(s, nil)
		must(err)
		return func() (net.Conn, error) { return cs.OpenStream() },
			func() (net.Conn, error) { return ss.AcceptStream() }
	}
	cs, err := yamux.Client(c, nil)
	must(err)
	ss, err := yamux.Server(s, nil)
	must(err)
	return func() (net.Conn, error) { return cs.OpenStream() },
		func() (net.Conn, error) { return ss.AcceptStream() }
}

func must(err error) {
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}

func send(w io.Writer, n int64, wg *sync.WaitGroup) {
	defer wg.Done()
	chunk := make([]byte, 64*1024)
	for sent := int64(0); sent < n; sent += int64(len(chunk)) {
		if _, err := w.Write(chunk); err != nil {
			must(err)
		}
	}
}

func receive(r io.Reader, n int64, wg *sync.WaitGroup) {
	defer wg.Done()
	if _, err := io.CopyN(io.Discard, r, n); err != nil {
		must(err)
	}
}

// MB/s of the whole volume from the `from` ends to the `to` ends.
func transfer(from, to []net.Conn, volume int64) float64 {
	per := volume / int64(len(from))
	start := time.Now()
	var wg sync.WaitGroup
	for i := range from {
		wg.Add(2)
		go send(from[i], per, &wg)
		go receive(to[i], per, &wg)
	}
	wg.Wait()
	return float64(per*int64(len(from))) / 1e6 / time.Since(start).Seconds()
}

// The figure of the /proc/self/status line that starts with key, in KiB.
func statusKiB(key string) int64 {
	f, err := os.Open("/proc/self/status")
	must(err)
	defer f.Close()
	sc := bufio.NewScanner(f)
	for sc.Scan() {
		if strings.HasPrefix(sc.Text(), key) {
			v, _ := strconv.ParseInt(strings.Fields(sc.Text())[1], 10, 64)
			return v
		}
	}
	return 0
}

func main() {
	if len(os.Args) != 4 {
		fmt.Fprintln(os.Stderr, "usage: muxpair smux|yamux <MiB> <streams>")
		os.Exit(2)
	}
	mib, err := strconv.ParseInt(os.Args[2], 10, 64)
	must(err)
	streams, err := strconv.Atoi(os.Args[3])
	must(err)
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	must(err)
	accepted := make(chan net.Conn, 1)
	go func() {
		s, err := ln.Accept()
		must(err)
		accepted <- s
	}()
	c, err := net.Dial("tcp", ln.Addr().String())
	must(err)
	open, accept := sessions(os.Args[1], c, <-accepted)
	clients := make([]net.Conn, streams)
	servers := make([]net.Conn, streams)
	for i := 0; i < streams; i++ {
		clients[i], err = open()
		must(err)
		_, err = clients[i].Write([]byte{1})
		must(err)
		servers[i], err = accept()
		must(err)
		_, err = io.ReadFull(servers[i], make([]byte, 1))
		must(err)
	}
	volume := mib << 20
	up := transfer(clients, servers, volume)
	down := transfer(servers, clients, volume)
	fmt.Printf("UP %.1f DOWN %.1f HWM %d FILE %d\n", up, down, statusKiB("VmHWM:"), statusKiB("RssFile:"))
}
