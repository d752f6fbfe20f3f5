// muxpeer: the Go smux and yamux libraries as a test peer, through their
// public API only.
//
//	muxpeer smux|yamux server [noaccept|idle3]
//	                                        listens on 127.0.0.1, prints "PORT n",
//	                                        echoes every stream of one session;
//	                                        idle3 drops a session silent for 3 s
//	muxpeer smux|yamux client PORT N BYTES  opens N streams at once, each sends
//	                                        BYTES random bytes and expects them back
package main

import (
	"bytes"
	"crypto/rand"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
	"github.com/xtaci/smux"
)

type session interface {
	open() (io.ReadWriteCloser, error)
	accept() (io.ReadWriteCloser, error)
}

type smuxSession struct{ s *smux.Session }

func (x smuxSession) open() (io.ReadWriteCloser, error)   { return x.s.OpenStream() }
func (x smuxSession) accept() (io.ReadWriteCloser, error) { return x.s.AcceptStream() }

type yamuxSession struct{ s *yamux.Session }

func (x yamuxSession) open() (io.ReadWriteCloser, error)   { return x.s.Open() }
func (x yamuxSession) accept() (io.ReadWriteCloser, error) { return x.s.Accept() }

var idleLimit time.Duration

func start(proto string, conn net.Conn, server bool) (session, error) {
	if proto == "smux" {
		cfg := smux.DefaultConfig()
		if idleLimit > 0 {
			cfg.KeepAliveInterval = idleLimit / 3
			cfg.KeepAliveTimeout = idleLimit
		}
		if server {
			s, err := smux.Server(conn, cfg)
			return smuxSession{s}, err
		}
		s, err := smux.Client(conn, cfg)
		return smuxSession{s}, err
	}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = io.Discard
	if server {
		s, err := yamux.Server(conn, cfg)
		return yamuxSession{s}, err
	}
	s, err := yamux.Client(conn, cfg)
	return yamuxSession{s}, err
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, format+"\n", args...)
	os.Exit(1)
}

func serve(proto string, accept bool) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fail("listen: %v", err)
	}
	fmt.Printf("PORT %d\n", ln.Addr().(*net.TCPAddr).Port)
	os.Stdout.Sync()
	conn, err := ln.Accept()
	if err != nil {
		fail("accept: %v", err)
	}
	s, err := start(proto, conn, true)
	if err != nil {
		fail("session: %v", err)
	}
	if !accept {
		time.Sleep(time.Hour)
	}
	for {
		st, err := s.accept()
		if err != nil {
			return
		}
		go func(st io.ReadWriteCloser) {
			io.Copy(st, st)
			st.Close()
		}(st)
	}
}

func client(proto string, port string, n int, size int) {
	conn, err := net.Dial("tcp", "127.0.0.1:"+port)
	if err != nil {
		fail("dial: %v", err)
	}
	s, err := start(proto, conn, false)
	if err != nil {
		fail("session: %v", err)
	}
	var wg sync.WaitGroup
	errs := make(chan error, n)
	for i := 0; i < n; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			st, err := s.open()
			if err != nil {
				errs <- err
				return
			}
			defer st.Close()
			data := make([]byte, size)
			rand.Read(data)
			go st.Write(data)
			back := make([]byte, size)
			if _, err := io.ReadFull(st, back); err != nil {
				errs <- err
				return
			}
			if !bytes.Equal(data, back) {
				errs <- fmt.Errorf("echo differs")
			}
		}()
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		fail("stream: %v", err)
	}
	fmt.Println("ok")
}

func main() {
	if len(os.Args) < 3 {
		fail("usage: muxpeer smux|yamux server|client ...")
	}
	switch os.Args[2] {
	case "server":
		option := ""
		if len(os.Args) > 3 {
			option = os.Args[3]
		}
		if option == "idle3" {
			idleLimit = 3 * time.Second
		}
		serve(os.Args[1], option != "noaccept")
	case "client":
		n, _ := strconv.Atoi(os.Args[4])
		size, _ := strconv.Atoi(os.Args[5])
		client(os.Args[1], os.Args[3], n, size)
	default:
		fail("unknown role %s", os.Args[2])
	}
}
