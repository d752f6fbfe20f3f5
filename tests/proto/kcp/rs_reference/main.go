// Writes Reed-Solomon shards made by a second, independent coder, for the
// unit tests to compare ours with. Host only, built offline:
//
//	GO111MODULE=off GOPATH=/usr/share/gocode GOPROXY=off go run main.go > ../../../data/kcp/rs_shards.txt
//
// Each case is a line "D P S" followed by D data and P parity shards, one
// lower-case hex line each.
package main

import (
	"encoding/hex"
	"fmt"
	"os"

	"github.com/klauspost/reedsolomon"
)

func main() {
	cases := [][3]int{{1, 1, 64}, {2, 1, 64}, {2, 2, 64}, {3, 2, 64}, {4, 4, 128}, {10, 3, 192}, {7, 9, 64}, {200, 56, 16}, {128, 128, 8}}
	seed := uint32(12345)
	for _, c := range cases {
		d, p, s := c[0], c[1], c[2]
		enc, err := reedsolomon.New(d, p)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		shards := make([][]byte, d+p)
		for i := range shards {
			shards[i] = make([]byte, s)
			if i < d {
				for j := range shards[i] {
					seed = seed*1103515245 + 12345
					shards[i][j] = byte(seed >> 16)
				}
			}
		}
		if err := enc.Encode(shards); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		fmt.Printf("%d %d %d\n", d, p, s)
		for _, sh := range shards {
			fmt.Println(hex.EncodeToString(sh))
		}
	}
}
